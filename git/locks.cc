#include "git/locks.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/path.h"

namespace kavro::git {
namespace {

bool endsWithLock(std::string_view name) {
  constexpr std::string_view kSuffix = ".lock";
  return name.size() > kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

// The first process that /proc shows (this one left out with `skipSelf`)
// for which `match` holds, or 0.
long findProcess(bool skipSelf, const std::function<bool(long pid)>& match) {
  UniqueDir proc(::opendir("/proc"));
  if (!proc) return 0;
  const long self = ::getpid();
  while (const dirent* e = ::readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || (skipSelf && pid == self)) continue;
    if (match(pid)) return pid;
  }
  return 0;
}

}  // namespace

pid_t findHolder(const struct stat& lock) {
  return static_cast<pid_t>(findProcess(true, [&](long pid) {
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    UniqueDir fds(::opendir(fdDir.c_str()));
    if (!fds) return false;  // gone, or not ours to look at
    while (const dirent* f = ::readdir(fds.get())) {
      if (f->d_name[0] == '.') continue;
      struct stat st;
      // stat follows the descriptor's link to the open file itself, even an unlinked one.
      if (::stat((fdDir + "/" + f->d_name).c_str(), &st) == 0 && st.st_dev == lock.st_dev &&
          st.st_ino == lock.st_ino) {
        return true;
      }
    }
    return false;
  }));
}

namespace {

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
  if (const long holder = findProcess(false, [&](long pid) { return holdsFlock(pid, file).value_or(false); })) {
    return named(holder);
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

namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// What /proc/<pid>/stat says of a process: its state and when it started,
// in seconds since the epoch (-1 when that cannot be read).
struct ProcessStat {
  char state = '?';
  long long started = -1;
};

// nullopt when /proc does not show process `pid`.
std::optional<ProcessStat> processStat(long pid) {
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
  // The command name, in parentheses, may hold anything: fields are counted from its end.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  ProcessStat out;
  std::string field;
  for (int i = 3; i <= 22; ++i) {  // the 3rd: the state; the 22nd: the start, in clock ticks after boot
    if (!(fields >> field)) return out;
    if (i == 3) out.state = field[0];
  }
  long long boot = -1;
  std::ifstream kernel("/proc/stat");
  for (std::string line; boot < 0 && std::getline(kernel, line);) {
    if (startsWith(line, "btime ")) boot = std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (boot >= 0 && hz > 0) out.started = boot + std::strtoll(field.c_str(), nullptr, 10) / hz;
  return out;
}

// The process that a fetch's keep on this host names ("fetch-pack <pid> on
// <host>", a line, as git's fetch-pack writes it); 0 for any other keep.
long fetchKeepPid(std::string_view text, const std::string& host) {
  constexpr std::string_view kPrefix = "fetch-pack ";
  if (!startsWith(text, kPrefix)) return 0;
  text.remove_prefix(kPrefix.size());
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const auto on = text.find(" on ");
  if (on == 0 || on > 9 || text.substr(on + 4) != host) return 0;
  for (char c : text.substr(0, on)) {
    if (c < '0' || c > '9') return 0;
  }
  return std::strtol(std::string(text.substr(0, on)).c_str(), nullptr, 10);
}

// Whether the fetch process `pid`, named by a keep written at `written`
// (seconds), may still run: a process of that id runs (or cannot be told
// apart from one that does) and did not start after the keep was written. A
// process that has ended and not yet been reaped (where the init that
// inherits it is slow to) runs no more.
bool mayStillRun(long pid, long long written) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  const auto stat = processStat(pid);
  if (!stat) return true;
  if (stat->state == 'Z' || stat->state == 'X') return false;
  // The boot time is known to the second: a margin of two.
  return stat->started < 0 || stat->started <= written + 2;
}

// Whether a running git process (git, or one of its git-* helpers) has its
// working directory at one of `dirs` or below, as far as /proc shows.
bool gitWorksIn(const std::vector<std::string>& dirs) {
  return findProcess(true, [&](long pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::string comm;
    std::getline(std::ifstream(dir + "/comm"), comm);
    if (comm != "git" && !startsWith(comm, "git-")) return false;
    char cwd[4096];
    const ssize_t n = ::readlink((dir + "/cwd").c_str(), cwd, sizeof cwd);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof cwd)) return false;
    const std::string_view at(cwd, static_cast<std::size_t>(n));
    for (const auto& d : dirs) {
      if (at == d || (startsWith(at, d) && at.size() > d.size() && at[d.size()] == '/')) return true;
    }
    return false;
  }) != 0;
}

// The directory `name` in the open directory `dirFd`, never through a link.
UniqueFd openDirAt(int dirFd, const char* name) {
  return UniqueFd(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in the open directory `dirFd`.
std::vector<std::string> namesIn(int dirFd) {
  std::vector<std::string> out;
  const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return out;
  UniqueDir dir(::fdopendir(copy));
  if (!dir) {
    ::close(copy);
    return out;
  }
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  return out;
}

// One directory among the objects, open, with its path for the texts.
struct ObjectsDir {
  int fd;
  std::string path;
};

// The status of the file `name` of `dir`, not following a link, when it is
// a regular file of the worker's user.
std::optional<struct stat> workersFile(const ObjectsDir& dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  return st;
}

// Removes the file `name` (of status `st`) from `dir`, unless a running
// process holds it open: then it is that process's own.
void removeUnlessHeld(const ObjectsDir& dir, const std::string& name, const struct stat& st,
                      std::vector<std::string>& failures) {
  if (findHolder(st) != 0) return;
  if (::unlinkat(dir.fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    failures.push_back(Error::fromErrno("remove " + dir.path + "/" + name, errno).message());
  }
}

// Removes the file `name` of `dir` when it is a temporary file git left.
void removeTemporary(const ObjectsDir& dir, const std::string& name, std::vector<std::string>& failures) {
  if (const auto st = workersFile(dir, name)) removeUnlessHeld(dir, name, *st, failures);
}

// The first bytes of the regular file `name` of `dir`, read without following
// a link or waiting on a device.
std::string headOf(const ObjectsDir& dir, const std::string& name) {
  UniqueFd fd(::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

}  // namespace

std::vector<std::string> removeObjectLeftovers(const std::string& gitDir, const std::string& workTree) {
  std::vector<std::string> failures;
  // The git directory is taken where it is found (a ".git" file may lead
  // there); below it, no link is followed.
  const std::string objectsPath = gitDir + "/objects";
  UniqueFd objectsFd(::open(objectsPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!objectsFd.valid()) return failures;
  const ObjectsDir objects{objectsFd.get(), objectsPath};
  auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  for (const std::string& name : namesIn(objects.fd)) {
    if (startsWith(name, "tmp_")) {
      removeTemporary(objects, name, failures);
    } else if (name.size() == 2 && isHex(name[0]) && isHex(name[1])) {
      UniqueFd looseFd = openDirAt(objects.fd, name.c_str());
      if (!looseFd.valid()) continue;
      const ObjectsDir loose{looseFd.get(), objectsPath + "/" + name};
      for (const std::string& file : namesIn(loose.fd)) {
        if (startsWith(file, "tmp_obj_")) removeTemporary(loose, file, failures);
      }
    }
  }
  UniqueFd packFd = openDirAt(objects.fd, "pack");
  if (!packFd.valid()) return failures;
  const ObjectsDir pack{packFd.get(), objectsPath + "/pack"};
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::optional<bool> gitRuns;  // looked up once, when a keep calls for it
  for (const std::string& name : namesIn(pack.fd)) {
    if (startsWith(name, "tmp_")) {
      removeTemporary(pack, name, failures);
      continue;
    }
    constexpr std::string_view kKeep = ".keep";
    if (name.size() <= kKeep.size() || name.compare(name.size() - kKeep.size(), kKeep.size(), kKeep) != 0) continue;
    const auto st = workersFile(pack, name);
    if (!st) continue;
    // git writes a fetch's keep before it moves the pack into place, and its
    // text at once: an empty keep beside no pack is a fetch's cut short in
    // between, which protects nothing (an operator keeps a pack that is there).
    struct stat packSt;
    const std::string packName = name.substr(0, name.size() - kKeep.size()) + ".pack";
    const bool emptyAlone = st->st_size == 0 && ::fstatat(pack.fd, packName.c_str(), &packSt, AT_SYMLINK_NOFOLLOW) != 0 &&
                            errno == ENOENT;
    if (!emptyAlone) {
      if (host[0] == '\0') continue;
      const long pid = fetchKeepPid(headOf(pack, name), host);
      if (pid == 0 || mayStillRun(pid, st->st_mtim.tv_sec)) continue;
    }
    if (!gitRuns) gitRuns = gitWorksIn({workTree, gitDir});
    if (!*gitRuns) removeUnlessHeld(pack, name, *st, failures);
  }
  return failures;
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

}  // namespace kavro::git
