#pragma once

#include <string>

#include "base/error.h"

namespace kavro::gitops {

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
