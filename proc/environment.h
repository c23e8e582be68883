#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::proc {

// The worker's own variables, which no program it runs gets: the service's
// key (KAVRO_API_KEY, or ZORVEL_TOKEN), the git token, and the service
// manager's notification socket and watchdog, through which a child would
// speak for the worker.
inline constexpr std::array<std::string_view, 6> kWorkersOwnVariables = {
    "KAVRO_API_KEY", "ZORVEL_TOKEN", "KAVRO_GITEA_TOKEN", "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};

// Whether `name` is one of `kWorkersOwnVariables`.
bool isWorkersOwn(std::string_view name);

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
