#pragma once

namespace kavro {

// Fixed when the program is built: the first seven hex digits of the source's
// commit and the whole commit, or "dev" and "unknown" outside a git checkout.
extern const char* const kVersion;
extern const char* const kCommitHash;

}  // namespace kavro
