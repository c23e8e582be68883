#include "git/locks.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/path.h"
#include "proc/procfs.h"

namespace kavro::git {
namespace {

bool endsWithLock(std::string_view name) {
  constexpr std::string_view kSuffix = ".lock";
  return name.size() > kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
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
      out.push_back({path, proc::findHolder(st)});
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
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back({path, proc::findHolder(st)});
    }
    collect(gitDir + "/logs", true, out);
  }
  return out;
}

namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The first line of the small file `path`, without its line feed; empty when it cannot be read.
std::string firstLine(const std::string& path) {
  std::string text = readFile(path, 4096).value_or("");
  text.resize(std::min(text.find('\n'), text.size()));
  return text;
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
  const auto stat = proc::processStat(static_cast<pid_t>(pid));
  if (!stat) return true;
  if (stat->state == 'Z' || stat->state == 'X') return false;
  // The boot time is known to the second: a margin of two.
  const long long started = proc::startedAt(*stat);
  return started < 0 || started <= written + 2;
}

// Whether a running git process (git, or one of its git-* helpers) has its
// working directory at one of `dirs` or below, as far as /proc shows.
bool gitWorksIn(const std::vector<std::string>& dirs) {
  return proc::findProcess(true, [&](pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string comm = firstLine(dir + "/comm");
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
  if (proc::findHolder(st) != 0) return;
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
  const std::string comm = firstLine("/proc/" + std::to_string(lock.holder) + "/comm");
  return Error(ErrorKind::Unavailable, "checkout is locked: " + lock.path + " is held open by process " +
                                           std::to_string(lock.holder) + (comm.empty() ? "" : " (" + comm + ")"));
}

}  // namespace kavro::git
