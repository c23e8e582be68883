#pragma once

#include <string>

#include "base/cancel.h"
#include "base/error.h"

namespace kavro::gitops {

// Makes `repoDir` a clone of `repoURL` whose "origin" is that URL: clones
// into it (creating missing parents with mode 0755) when "<repoDir>/.git"
// does not exist, else sets the URL of "origin" anew.
Status ensureRepo(const CancelToken& ctx, const std::string& repoDir, const std::string& repoURL);

// How the working tree is moved to the target.
enum class CheckoutMode {
  Normal,  // "checkout --detach": keeps what the tree and index hold
  Force,   // "checkout --force --detach": rewrites what an interrupted git left half written
};

// Fetches "origin" with pruning, then detaches HEAD at the trimmed `gitSHA`,
// else the trimmed `gitRef`, else "origin/main".
Status checkoutRevision(const CancelToken& ctx, const std::string& repoDir, const std::string& gitRef,
                        const std::string& gitSHA, CheckoutMode mode = CheckoutMode::Normal);

// The commit HEAD names in `repoDir`, or empty text when git cannot tell.
// Runs under a token that is never cancelled.
std::string currentGitSHA(const std::string& repoDir);

// Creates `dir` and every missing level above it with `mode` (subject to the umask).
Status mkdirAll(const std::string& dir, unsigned mode);

}  // namespace kavro::gitops
