#pragma once

#include <chrono>
#include <string>

namespace kavro {

// The worker's settings: built once at start, then handed by value to
// registration and to every sync cycle.
struct Config {
  std::string serverURL;  // before trailing "/" are removed
  std::string apiKey;
  std::string projectID;
  std::string profileID;
  std::string workerID;
  std::string repoDir;
  std::chrono::nanoseconds pollInterval{std::chrono::seconds(30)};
  bool once = false;
};

}  // namespace kavro
