/*
 * Starts, watches and kills the processes of a test. Each child leads a process group of its own,
 * so one signal reaches the group without touching the test. A child is either run to its end with
 * its output collected, or left in the background with its output in files and killed, with its
 * descendants, by the destructor. A stored pid of -1 means that the child has been reaped.
 * Processes that escaped their parent are found by a mark in their environment.
 */
#include "tests/support/process.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace kavro::testing {
namespace {

// Holds pointers into the caller's strings, which must outlive it. Both lists end in a null
// pointer, as posix_spawn requires; it does not write through them, so the casts are harmless.
struct Argv {
  std::vector<char*> args, envs;
  Argv(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envs.push_back(const_cast<char*>(e.c_str()));
    envs.push_back(nullptr);
  }
};

}  // namespace

// Variables named in `changes` are dropped from the inherited ones first, and those with a value
// are then appended. So {"A", "1"} replaces A without leaving a duplicate, and a name without a
// value is removed.
std::vector<std::string> environWith(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (changes.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// Needs at least one element in `argv`, the program, which is looked up in PATH. A failed spawn
// does not throw: its reason comes back in the result's err. The call returns after both output
// pipes are closed and the child is reaped.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout) {
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of other children, which would hold them open. The copies
  // that dup2 makes as 1 and 2 lose the flag and survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's pid, which is what kill(-pid) addresses
  // below.
  posix_spawnattr_setpgroup(&attr, 0);
  Argv a(argv, env);
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, a.args[0], &fa, &attr, a.args.data(), a.envs.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  ProcessResult result;
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    result.err = std::string("spawn failed: ") + std::strerror(rc);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool outOpen = true, errOpen = true, killed = false;
  char buf[65536];
  // Both pipes are served together, since a child blocked on a full stderr would not finish its
  // stdout. End of file comes only when every write end is closed, so the parent has closed its
  // own. A descendant that inherited one keeps the loop going after the child's exit.
  while (outOpen || errOpen) {
    // poll skips an entry whose descriptor is -1, so a closed pipe is not reported over and over.
    pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline the time left is no longer positive, and a negative timeout would make
    // poll wait without limit; after the kill it uses 1000 ms instead.
    if (left.count() <= 0 && !killed) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    if (::poll(p, 2, killed ? 1000 : static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      const ssize_t n = ::read(i == 0 ? out[0] : err[0], buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed at the deadline shows SIGKILL as its signal, unless it had already exited and
  // just a descendant kept the pipes open.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                     const std::string& outFile, const std::string& errFile) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Appending keeps what an earlier process wrote to the same file.
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  Argv a(argv, env);
  const int rc = ::posix_spawnp(&pid_, a.args[0], &fa, &attr, a.args.data(), a.envs.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error(std::string("spawn ") + argv[0] + ": " + std::strerror(rc));
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0) killTree();
}

// Waits without a limit for the child to die, so `sig` must be one that ends it. Setting pid_ to
// -1 keeps later calls from signalling a process that was given the same number.
void BackgroundProcess::killGroup(int sig) {
  if (pid_ <= 0) return;
  ::kill(-pid_, sig);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

namespace {

// The parent of every live process, read from /proc.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    // The process went away between the listing and this read.
    if (!std::getline(in, line)) continue;
    // The name in parentheses may itself hold spaces and parentheses, as in "42 (a) b) S 1 ...".
    // After the last ')' come the state and the parent: S and 1.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (fields >> state >> ppid) out[static_cast<pid_t>(std::stol(name))] = ppid;
  }
  return out;
}

// Lists the root, then its children, then theirs: with 11 and 12 under 10, and 13 under 11, it
// gives 10, 11, 12, 13. A parent always precedes its children, so reading backwards meets the
// deepest first. The list grows during the walk, hence the index instead of iterators.
std::vector<pid_t> descendants(pid_t root) {
  const auto parent = parents();
  std::vector<pid_t> out = {root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& [pid, ppid] : parent) {
      if (ppid == out[i]) out.push_back(pid);
    }
  }
  return out;
}

}  // namespace

// Follows parent links, so it also reaches descendants that moved to another process group. These
// links break when a parent dies, which is why the tree is stopped and listed before anything is
// killed.
void BackgroundProcess::killTree() {
  if (pid_ <= 0) return;
  // Stopped processes start nothing new, so a second look finds the whole tree.
  for (int round = 0; round < 2; ++round) {
    for (pid_t p : descendants(pid_)) ::kill(p, SIGSTOP);
  }
  // Deepest first: a traced git whose tracer died first would be let go.
  const auto all = descendants(pid_);
  // Each one named for good by a pidfd, which polls readable once it has died.
  std::vector<int> exits;
  for (pid_t p : all) {
    // Opened before the kill: afterwards the number could already belong to another process.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, p, 0));
    if (fd >= 0) exits.push_back(fd);
  }
  for (auto it = all.rbegin(); it != all.rend(); ++it) ::kill(*it, SIGKILL);
  // Reaps the child itself, and reaches members of its group that the listing did not show.
  killGroup(SIGKILL);
  // Returns once the whole tree has died, as systemd starts a unit again only
  // once its control group is empty: a git of the killed worker's still dying
  // holds the files it wrote open, and the next worker leaves such files be.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // All share one deadline, so the wait is about ten seconds in total, not for each. Once it has
  // passed, the remaining descriptors are just closed.
  for (int fd : exits) {
    pollfd p = {fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    while (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno == EINTR) {
    }
    ::close(fd);
  }
}

// Gives the exit code, -1 for death by a signal, or nothing while the child still runs. A timeout
// of 0 returns nothing without looking. After a code has come back, pid_ is -1: do not call this
// again, as waitpid(-1) takes any child, and the destructor no longer kills descendants.
std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

namespace {

// The environment of a process, NUL-separated and ending in NUL; empty when
// it cannot be read (a zombie, a process gone).
std::string environOf(const std::string& procDir) {
  std::ifstream in(procDir + "/environ", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool marked(const std::string& environ, const std::string& mark) {
  // The NUL at the end makes the whole value match, so a mark ending in "1-1" does not fit "1-12".
  // The NUL before it rules out a longer name with the same ending; the first entry has none and
  // is checked by position.
  const std::string entry = mark + '\0';
  return environ.rfind(entry, 0) == 0 || environ.find('\0' + entry) != std::string::npos;
}

}  // namespace

// The pid tells test processes apart, the counter the objects within one, and the clock a later
// process that gets the same pid.
StrayProcesses::StrayProcesses() {
  static int count = 0;
  value_ = std::to_string(::getpid()) + "-" + std::to_string(++count) + "-" +
          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Finds a process wherever it sits in the tree, provided it was started with the variable, which
// children inherit. One started with a cleared environment is not found.
std::vector<pid_t> StrayProcesses::running() const {
  const std::string mark = std::string(kVariable) + "=" + value_;
  std::vector<pid_t> out;
  std::error_code err;
  for (auto it = std::filesystem::directory_iterator("/proc", err); !err && it != std::filesystem::directory_iterator();
       it.increment(err)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (marked(environOf(it->path()), mark)) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

void StrayProcesses::killAll() {
  const std::string mark = std::string(kVariable) + "=" + value_;
  // A process killed now may have started another one an instant before.
  for (int round = 0; round < 10; ++round) {
    const auto found = running();
    // Dead processes not yet reaped have an unreadable environment and do not count, so this ends
    // once no marked process is alive.
    if (found.empty()) break;
    for (pid_t pid : found) {
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd < 0) continue;
      // The pidfd names one process for good: the mark read again now is that process's own.
      if (marked(environOf("/proc/" + std::to_string(pid)), mark)) {
        ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      }
      ::close(fd);
    }
    // Gives the killed processes time to disappear before the next look.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Looks once more after the deadline, so `done` runs at least once even with a timeout of 0, and a
// change during the last sleep still counts. `done` may run many times and must bear that.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

FileHolder::FileHolder(const std::string& path, const std::string& scratch)
    : out_(scratch + "/holder.out"),
      process_({"sh", "-c", "exec 3<>\"$0\"; echo holding; exec sleep 60", path}, environWith({}), out_,
               scratch + "/holder.err") {}

// The shell prints "holding" only after it has opened the file as descriptor 3. The name "sleep"
// shows that the exec is over too: same pid, descriptor still open, no shell left.
bool FileHolder::holding() const {
  return eventually([&] {
    return readFile(out_) == "holding\n" && readFile("/proc/" + std::to_string(pid()) + "/comm") == "sleep\n";
  }, std::chrono::seconds(10));
}

}  // namespace kavro::testing
