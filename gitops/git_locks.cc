#include "gitops/git_locks.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string_view>

#include "base/fd.h"
#include "base/path.h"

namespace kavro::gitops {
namespace {

bool endsWithLock(std::string_view name) {
  constexpr std::string_view kSuffix = ".lock";
  return name.size() > kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

// A process whose open descriptors include the file (device and inode), or 0.
pid_t findHolder(const struct stat& lock) {
  UniqueDir proc(::opendir("/proc"));
  if (!proc) return 0;
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    UniqueDir fds(::opendir(fdDir.c_str()));
    if (!fds) continue;  // gone, or not ours to look at
    while (const dirent* f = ::readdir(fds.get())) {
      if (f->d_name[0] == '.') continue;
      struct stat st;
      // stat follows the descriptor's link to the open file itself, even an unlinked one.
      if (::stat((fdDir + "/" + f->d_name).c_str(), &st) == 0 && st.st_dev == lock.st_dev &&
          st.st_ino == lock.st_ino) {
        return static_cast<pid_t>(pid);
      }
    }
  }
  return 0;
}

// Appends the "*.lock" files in `dir`, and below it when `recurse`.
void collect(const std::string& dir, bool recurse, std::vector<GitLock>& out) {
  UniqueDir d(::opendir(dir.c_str()));
  if (!d) return;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (recurse) collect(path, true, out);
    } else if (endsWithLock(name)) {
      out.push_back({path, findHolder(st)});
    }
  }
}

}  // namespace

std::vector<GitLock> findGitLocks(const std::string& gitDir, bool housekeeping) {
  std::vector<GitLock> out;
  collect(gitDir, false, out);
  collect(gitDir + "/refs", true, out);
  if (housekeeping) {
    // Left for good, each would stop every later gc, or skip it without a
    // word: the checkout would grow without end. The reflogs' locks are
    // taken by gc's reflog expiry, before it repacks.
    for (const char* name : {"/objects/maintenance.lock", "/objects/info/commit-graph.lock",
                             "/objects/info/commit-graphs/commit-graph-chain.lock"}) {
      const std::string path = gitDir + name;
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back({path, findHolder(st)});
    }
    collect(gitDir + "/logs", true, out);
  }
  return out;
}

Error lockedError(const GitLock& lock) {
  if (lock.holder == 0) {
    return Error(ErrorKind::Unavailable, "checkout is locked: " + lock.path +
                                             " was not left by this worker; remove it once no git works there");
  }
  std::string comm;
  std::ifstream in("/proc/" + std::to_string(lock.holder) + "/comm");
  std::getline(in, comm);
  return Error(ErrorKind::Unavailable, "checkout is locked: " + lock.path + " is held open by process " +
                                           std::to_string(lock.holder) + (comm.empty() ? "" : " (" + comm + ")"));
}

}  // namespace kavro::gitops
