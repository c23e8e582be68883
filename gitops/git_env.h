#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kavro::gitops {

// The environment git gets in `cwd`: the worker's own `base` entries (less
// the service's key, the service manager's notification variables, LANGUAGE
// and the variables that point git at another repository), then LC_ALL=C,
// the parent of `cwd` added to GIT_CEILING_DIRECTORIES, GIT_TERMINAL_PROMPT=0, gc.autoDetach and maintenance.autoDetach off in
// command scope (git's housekeeping ends with the command) and, when `askpass`
// is not empty, GIT_ASKPASS, the user name and an empty credential.helper so
// no helper stores the token;
// of several entries with one name the last one survives, in its place.
std::vector<std::string> gitEnvironment(const std::vector<std::string>& base, const std::string& askpass,
                                        const std::string& cwd = "");

// Keeps the last entry of every name, at that entry's position.
std::vector<std::string> dedupeEnvironment(const std::vector<std::string>& env);


// The askpass script of one git command. It answers git's user-name prompt
// with KAVRO_GIT_USERNAME (or "ostrel") and its password prompt with
// KAVRO_GITEA_TOKEN, both read from its environment: it holds no secret.
// Owns its private directory and removes it, with the script, when destroyed.
class AskpassScript {
 public:
  AskpassScript() = default;
  AskpassScript(AskpassScript&& other) noexcept;
  AskpassScript& operator=(AskpassScript&& other) noexcept;
  AskpassScript(const AskpassScript&) = delete;
  AskpassScript& operator=(const AskpassScript&) = delete;
  ~AskpassScript() { cleanup(); }

  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

  // Removes the directory with everything in it; failures are ignored.
  void cleanup();

 private:
  friend Result<AskpassScript> writeAskpass();
  std::string dir_;
  std::string path_;
};

// The six lines of the script, byte for byte.
extern const char kAskpassScript[];

// Writes the script into a new private directory "kavro-git-askpass-<number>"
// under TMPDIR (or /tmp). On failure nothing is left on disk.
Result<AskpassScript> writeAskpass();

}  // namespace kavro::gitops
