#include "proc/procfs.h"

#include <dirent.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/fd.h"

namespace kavro::proc {
namespace {

// The words of `text`, split at blanks and line ends.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    at = text.find_first_not_of(" \t\n", at);
    if (at == std::string_view::npos) return out;
    const std::size_t end = std::min(text.find_first_of(" \t\n", at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end;
  }
}

// The lines of `text`, without their line feeds.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    out.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool sameFile(const LockLine& l, const struct stat& file) {
  return l.major == ::major(file.st_dev) && l.minor == ::minor(file.st_dev) && l.inode == file.st_ino;
}

// Whether process `pid` holds an flock on `file` through one of its
// descriptors; nullopt when its descriptors cannot be looked at.
std::optional<bool> holdsFlock(pid_t pid, const struct stat& file) {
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
    const std::string info = readFile(dir + "/fdinfo/" + f->d_name).value_or("");
    for (std::string_view line : lines(info)) {
      const auto l = line.starts_with("lock:") ? parseLockLine(line) : std::nullopt;
      if (l && l->flock && !l->waiting) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<ProcessStat> processStat(pid_t pid, const std::string& procRoot) {
  const std::string text = readFile(procRoot + "/" + std::to_string(pid) + "/stat").value_or("");
  // The command name, in parentheses, may hold anything: fields are counted from its end.
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  const auto fields = words(std::string_view(text).substr(close + 1));  // from the 3rd on
  if (fields.size() < 3) return std::nullopt;
  const auto parent = number<pid_t>(fields[1]);
  const auto group = number<pid_t>(fields[2]);
  if (!parent || !group) return std::nullopt;
  ProcessStat out;
  out.name = text.substr(open + 1, close - open - 1);
  out.state = fields[0][0];
  out.parent = *parent;
  out.group = *group;
  // The 22nd field: the start, in clock ticks after boot.
  if (fields.size() >= 20) out.startTicks = number<long long>(fields[19]).value_or(-1);
  return out;
}

long long startedAt(const ProcessStat& stat) {
  if (stat.startTicks < 0) return -1;
  long long boot = -1;
  const std::string kernel = readFile("/proc/stat").value_or("");
  for (std::string_view line : lines(kernel)) {
    if (line.starts_with("btime ")) {
      boot = std::strtoll(std::string(line.substr(6)).c_str(), nullptr, 10);
      break;
    }
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (boot < 0 || hz <= 0) return -1;
  return boot + stat.startTicks / hz;
}

std::vector<pid_t> processIds(const std::string& procRoot) {
  std::vector<pid_t> out;
  UniqueDir dir(::opendir(procRoot.c_str()));
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir.get())) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid > 0 && *end == '\0') out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

pid_t findProcess(bool skipSelf, const std::function<bool(pid_t pid)>& match) {
  const pid_t self = ::getpid();
  for (pid_t pid : processIds("/proc")) {
    if (skipSelf && pid == self) continue;
    if (match(pid)) return pid;
  }
  return 0;
}

pid_t findHolder(const struct stat& file) {
  return findProcess(true, [&](pid_t pid) {
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    UniqueDir fds(::opendir(fdDir.c_str()));
    if (!fds) return false;  // gone, or not ours to look at
    while (const dirent* f = ::readdir(fds.get())) {
      if (f->d_name[0] == '.') continue;
      struct stat st;
      // stat follows the descriptor's link to the open file itself, even an unlinked one.
      if (::stat((fdDir + "/" + f->d_name).c_str(), &st) == 0 && st.st_dev == file.st_dev &&
          st.st_ino == file.st_ino) {
        return true;
      }
    }
    return false;
  });
}

// Read by hand: no library reads the kernel's lock lists (fs/locks.c prints them).
std::optional<LockLine> parseLockLine(std::string_view line) {
  const std::vector<std::string_view> f = words(line);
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
  l.pid = std::strtol(std::string(f[i + 3]).c_str(), nullptr, 10);
  unsigned long major = 0, minor = 0, inode = 0;
  if (std::sscanf(std::string(f[i + 4]).c_str(), "%lx:%lx:%lu", &major, &minor, &inode) != 3) return std::nullopt;
  l.major = static_cast<unsigned>(major);
  l.minor = static_cast<unsigned>(minor);
  l.inode = inode;
  return l;
}

std::string commandOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  // The first argument, up to its NUL; more than is ever shown is not read.
  std::string cmd = readFile(dir + "/cmdline", 4096).value_or("");
  cmd.resize(std::min(cmd.find('\0'), cmd.size()));
  if (cmd.empty()) {
    cmd = readFile(dir + "/comm", 4096).value_or("");
    cmd.resize(std::min(cmd.find('\n'), cmd.size()));
  }
  if (cmd.size() > 200) cmd = cmd.substr(0, 200) + "...";
  for (char& c : cmd) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return cmd;
}

std::string flockHolder(const struct stat& file) {
  long taker = 0;
  // The kernel's list of every lock: long on a busy host, and read whole.
  const std::string locks = readFile("/proc/locks", std::size_t{64} << 20).value_or("");
  for (std::string_view line : lines(locks)) {
    const auto l = parseLockLine(line);
    if (l && l->flock && !l->waiting && sameFile(*l, file)) {
      taker = l->pid;
      break;
    }
  }
  auto named = [](pid_t pid) {
    const std::string cmd = commandOf(pid);
    return "process " + std::to_string(pid) + " (" + (cmd.empty() ? "hidden from this worker" : cmd) + ")";
  };
  const pid_t takerPid = static_cast<pid_t>(taker);
  if (taker > 0 && holdsFlock(takerPid, file).value_or(true)) {
    struct stat st;
    if (::stat(("/proc/" + std::to_string(taker)).c_str(), &st) == 0) return named(takerPid);
  }
  // The taker has ended (or cannot be seen): whoever holds the lock now.
  if (const pid_t holder = findProcess(false, [&](pid_t pid) { return holdsFlock(pid, file).value_or(false); })) {
    return named(holder);
  }
  if (taker > 0) return "process " + std::to_string(taker) + " (hidden from this worker)";
  return "a process this worker cannot see (another user's, or in another PID namespace)";
}

}  // namespace kavro::proc
