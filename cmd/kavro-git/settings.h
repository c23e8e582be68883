#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "control/client.h"

namespace kavro::cmd {

// The built-in server URL, fixed when the program is built.
extern const char* const kDefaultServerURL;

// What the option parser decided: settings to run with, or an exit status and
// the text to write to standard error before exiting.
struct FlagOutcome {
  std::optional<Config> config;
  int exitStatus = 0;
  std::string message;
};

// Parses the arguments after the program name over defaults taken from the
// environment. `argv0` names the program in the usage listing.
FlagOutcome parseFlags(std::string_view argv0, const std::vector<std::string>& args);

// The usage listing, with the defaults computed from the environment now.
std::string usage(std::string_view argv0);

// The variable `key`, trimmed, or `fallback` when it is unset or blank.
std::string envDefault(const char* key, const std::string& fallback);

// "kavro-git-<project>-<profile>-<host>", with "pid-<pid>" when there is no host name.
std::string defaultWorkerID(const std::string& projectID, const std::string& profileID);

// WORKSPACE, trimmed, or "/workspace".
std::string defaultWorkspace();

// Refuses a secret's variable set together with its _FILE form, then checks the required settings and derives the worker id and checkout
// directory; returns the fatal message when a required setting is missing.
std::optional<std::string> completeConfig(Config& cfg);

// The one line written to standard output at start.
std::string startupLine(const Config& cfg);

// The control-service client for these settings, over `transport`.
control::Client makeClient(const Config& cfg, std::shared_ptr<control::HttpTransport> transport);

}  // namespace kavro::cmd
