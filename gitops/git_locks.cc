#include "gitops/git_locks.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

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

// Read by hand: no library reads the kernel's lock lists (fs/locks.c prints them).
// The fields of a line of /proc/locks, or of a "lock:" line of
// /proc/<pid>/fdinfo/<fd>: "[lock:] <n>: [->] FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode> <start> <end>".
struct LockLine {
  bool flock = false;
  bool waiting = false;  // "->": a process waiting for the lock, not holding it
  long pid = 0;
  unsigned major = 0, minor = 0;
  unsigned long inode = 0;
};

std::optional<LockLine> parseLockLine(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  std::size_t i = 0;
  if (i < f.size() && f[i] == "lock:") ++i;
  if (i >= f.size() || f[i].empty() || f[i].back() != ':') return std::nullopt;
  ++i;
  LockLine l;
  if (i < f.size() && f[i] == "->") {
    l.waiting = true;
    ++i;
  }
  if (i + 4 >= f.size()) return std::nullopt;
  l.flock = f[i] == "FLOCK";
  l.pid = std::strtol(f[i + 3].c_str(), nullptr, 10);
  unsigned long major = 0, minor = 0, inode = 0;
  if (std::sscanf(f[i + 4].c_str(), "%lx:%lx:%lu", &major, &minor, &inode) != 3) return std::nullopt;
  l.major = static_cast<unsigned>(major);
  l.minor = static_cast<unsigned>(minor);
  l.inode = inode;
  return l;
}

bool sameFile(const LockLine& l, const struct stat& file) {
  return l.major == ::major(file.st_dev) && l.minor == ::minor(file.st_dev) && l.inode == file.st_ino;
}

// Whether process `pid` holds an flock on `file` through one of its
// descriptors; nullopt when its descriptors cannot be looked at.
std::optional<bool> holdsFlock(long pid, const struct stat& file) {
  const std::string dir = "/proc/" + std::to_string(pid);
  UniqueDir fds(::opendir((dir + "/fd").c_str()));
  if (!fds) return std::nullopt;
  while (const dirent* f = ::readdir(fds.get())) {
    if (f->d_name[0] == '.') continue;
    struct stat st;
    if (::stat((dir + "/fd/" + f->d_name).c_str(), &st) != 0 || st.st_dev != file.st_dev || st.st_ino != file.st_ino) {
      continue;
    }
    // fdinfo lists the locks held through this descriptor's open file only.
    std::ifstream info(dir + "/fdinfo/" + f->d_name);
    for (std::string line; std::getline(info, line);) {
      const auto l = line.rfind("lock:", 0) == 0 ? parseLockLine(line) : std::nullopt;
      if (l && l->flock && !l->waiting) return true;
    }
  }
  return false;
}

// The program process `pid` was started as (its first argument; the others
// may hold secrets), else its kernel name; empty when neither can be read.
std::string commandOf(long pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string cmd;
  std::getline(std::ifstream(dir + "/cmdline"), cmd, '\0');
  if (cmd.empty()) std::getline(std::ifstream(dir + "/comm"), cmd);
  if (cmd.size() > 200) cmd = cmd.substr(0, 200) + "...";
  for (char& c : cmd) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return cmd;
}

}  // namespace

std::string flockHolder(const struct stat& file) {
  long taker = 0;
  {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      const auto l = parseLockLine(line);
      if (l && l->flock && !l->waiting && sameFile(*l, file)) {
        taker = l->pid;
        break;
      }
    }
  }
  auto named = [](long pid) {
    const std::string cmd = commandOf(pid);
    return "process " + std::to_string(pid) + " (" + (cmd.empty() ? "hidden from this worker" : cmd) + ")";
  };
  if (taker > 0 && holdsFlock(taker, file).value_or(true)) {
    struct stat st;
    if (::stat(("/proc/" + std::to_string(taker)).c_str(), &st) == 0) return named(taker);
  }
  // The taker has ended (or cannot be seen): whoever holds the lock now.
  UniqueDir proc(::opendir("/proc"));
  while (proc) {
    const dirent* e = ::readdir(proc.get());
    if (e == nullptr) break;
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid > 0 && *end == '\0' && holdsFlock(pid, file).value_or(false)) return named(pid);
  }
  if (taker > 0) return "process " + std::to_string(taker) + " (hidden from this worker)";
  return "a process this worker cannot see (another user's, or in another PID namespace)";
}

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
