#include "gitops/index_lock.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "base/path.h"
#include "base/text.h"

namespace kavro::gitops {
namespace {

// The git directory a ".git" file points to, or empty text.
std::string linkedGitDir(const std::string& repoDir) {
  std::ifstream in(joinPath({repoDir, ".git"}));
  std::string line;
  std::getline(in, line);
  constexpr std::string_view kPrefix = "gitdir: ";
  if (line.rfind(kPrefix, 0) != 0) return {};
  const std::string target = trim(line.substr(kPrefix.size()));
  return target.empty() || target[0] == '/' ? target : joinPath({repoDir, target});
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// A process whose open descriptors include the file (device and inode), or 0.
pid_t findHolder(const struct stat& lock) {
  std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return 0;
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    std::unique_ptr<DIR, DirCloser> fds(::opendir(fdDir.c_str()));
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

}  // namespace

IndexLock inspectIndexLock(const std::string& repoDir) {
  IndexLock lock;
  lock.path = joinPath({repoDir, ".git", "index.lock"});
  struct stat st;
  // One stat in the usual case; a ".git" file (ENOTDIR) sends us where it points.
  bool found = ::stat(lock.path.c_str(), &st) == 0;
  if (!found && errno == ENOTDIR) {
    const std::string dir = linkedGitDir(repoDir);
    lock.path = dir.empty() ? std::string() : joinPath({dir, "index.lock"});
    found = !lock.path.empty() && ::stat(lock.path.c_str(), &st) == 0;
  }
  if (!found) {
    lock.path.clear();
    return lock;
  }
  lock.holder = findHolder(st);
  lock.state = lock.holder != 0 ? IndexLock::State::Held : IndexLock::State::Stale;
  return lock;
}

Status removeStaleLock(const IndexLock& lock) {
  if (::unlink(lock.path.c_str()) != 0 && errno != ENOENT) {
    return fail(Error::fromErrno("remove stale lock " + lock.path, errno));
  }
  return ok();
}

Error heldLockError(const IndexLock& lock) {
  std::string comm;
  std::ifstream in("/proc/" + std::to_string(lock.holder) + "/comm");
  std::getline(in, comm);
  return Error(ErrorKind::Unavailable, "checkout is locked: " + lock.path + " is held open by process " +
                                           std::to_string(lock.holder) + (comm.empty() ? "" : " (" + comm + ")"));
}

}  // namespace kavro::gitops
