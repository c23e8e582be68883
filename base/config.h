#pragma once

#include <chrono>
#include <string>

#include "base/secret.h"

namespace kavro {

// The worker's settings: built once at start, then handed by value to
// registration and to every sync cycle.
struct Config {
  std::string serverURL;  // before trailing "/" are removed
  std::string apiKey;      // given as a value; empty when it is kept in a file
  SecretFile apiKeyFile;   // else the file that holds it (no path: none), read for every cycle
  std::string projectID;
  std::string profileID;
  std::string workerID;
  std::string repoDir;
  std::chrono::nanoseconds pollInterval{std::chrono::seconds(30)};
  bool once = false;
};

}  // namespace kavro
