#pragma once

#include <string>
#include <vector>

namespace kavro::proc {

// The worker's own environment, "NAME=value" entries, as it is now.
std::vector<std::string> currentEnvironment();

// Keeps the last entry of every name, at that entry's position.
std::vector<std::string> dedupeEnvironment(const std::vector<std::string>& env);

// The name of a "NAME=value" entry.
std::string nameOf(const std::string& entry);

// The directories of a PATH value that are absolute, in their order: an
// empty entry means the working directory, a relative one a directory below
// it, and git works in the checkout.
std::vector<std::string> absolutePathDirs(const std::string& value);

}  // namespace kavro::proc
