/*
 * Creates a private temporary directory holding a small shell script that answers git's credential
 * prompts, and manages its removal. writeAskpass returns an AskpassScript that owns the directory;
 * moving it hands over that ownership, and cleanup deletes the directory.
 */
#include "gitops/askpass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <utility>

#include "base/fd.h"
#include "base/text.h"

namespace kavro::gitops {

// The values are read from the environment when the script runs, so the token itself is not
// written to disk.
const char kAskpassScript[] =
    "#!/usr/bin/env sh\n"
    "case \"$1\" in\n"
    "  *Username*) printf '%s\\n' \"${KAVRO_GIT_USERNAME:-ostrel}\" ;;\n"
    "  *Password*) printf '%s\\n' \"${KAVRO_GITEA_TOKEN}\" ;;\n"
    "  *) printf '\\n' ;;\n"
    "esac\n";

// The source is left empty, so its cleanup() does nothing.
AskpassScript::AskpassScript(AskpassScript&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), path_(std::exchange(other.path_, {})) {}

AskpassScript& AskpassScript::operator=(AskpassScript&& other) noexcept {
  // Without this test, self-assignment would delete the directory being kept.
  if (this != &other) {
    cleanup();
    dir_ = std::exchange(other.dir_, {});
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void AskpassScript::cleanup() {
  if (dir_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  dir_.clear();
  path_.clear();
}

Result<AskpassScript> writeAskpass() {
  std::string tmp = getenvOr("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  std::random_device seed;
  std::mt19937 rng(seed());
  AskpassScript script;
  // A name that exists already is never shared: draw another number.
  for (int attempt = 0;; ++attempt) {
    const std::string dir = tmp + "/kavro-git-askpass-" + std::to_string(rng());
    // mkdir fails if the name exists, so success means the directory is new.
    if (::mkdir(dir.c_str(), 0700) == 0) {
      script.dir_ = dir;
      break;
    }
    if (errno != EEXIST || attempt >= 10000) return fail(Error::fromErrno("mkdir " + dir, errno));
  }
  const std::string path = script.dir_ + "/askpass.sh";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700));
  if (!fd.valid()) return fail(Error::fromErrno("open " + path, errno));
  KAVRO_TRY(writeAll(fd.get(), kAskpassScript, path));
  // Close before git may run the script: a file open for writing cannot be executed.
  if (::close(fd.release()) != 0) return fail(Error::fromErrno("close " + path, errno));
  script.path_ = path;
  return script;
}

}  // namespace kavro::gitops
