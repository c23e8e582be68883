#include "proc/process_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "proc/procfs.h"

namespace kavro::proc {
namespace {

// The guard: a small process forked once, with the first group, that
// outlives the worker only to kill the group that was running when the
// worker died. The worker tells it, over a socket, which group runs now; the
// worker's end of the socket closes when the worker dies, however it dies,
// and the guard kills that group. A parent-death signal set on the program
// alone would reach none of its helpers (git's git-remote-http blocked on a stalled
// server) nor anything else of its group.
class Guard {
 public:
  static Guard& instance() {
    static Guard guard;
    return guard;
  }

  pid_t pid() const { return pid_; }

  // A guard is running; a new one is started when there was none, or the
  // last one is gone (killed by hand).
  Status ensure() {
    if (sock_.valid()) return ok();
    return start();
  }

  // Tells the guard that group `group` runs now (0: none).
  Status watch(pid_t group) {
    // With no guard there is nothing to tell that nothing runs.
    if (group == 0 && !sock_.valid()) return ok();
    // One datagram: the group's id.
    const std::int32_t id = group;
    for (int attempt = 0; attempt < 2; ++attempt) {
      KAVRO_TRY(ensure());
      ssize_t n;
      // MSG_NOSIGNAL: a guard that is gone must not take the worker with it
      // (SIGPIPE); MSG_DONTWAIT: a guard that stopped reading must not hold it.
      do {
        n = ::send(sock_.get(), &id, sizeof id, MSG_NOSIGNAL | MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n == static_cast<ssize_t>(sizeof id)) return ok();
      stop();
      if (group == 0) return ok();
    }
    return fail(Error(ErrorKind::Internal, "the guard of git's process group does not listen"));
  }

 private:
  Guard() = default;

  Status start() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      return fail(Error::fromErrno("socketpair", errno));
    }
    UniqueFd mine(pair[0]);
    UniqueFd theirs(pair[1]);
    // _Fork runs no fork handlers: the child may only make system calls, as
    // another thread (a resolver of the HTTP client's) may hold a lock.
    const pid_t pid = ::_Fork();
    if (pid < 0) return fail(Error::fromErrno("fork the guard of git's process group", errno));
    if (pid == 0) run(theirs.get());
    pid_ = pid;
    sock_ = std::move(mine);
    return ok();
  }

  // Ends a guard that does not listen and reaps it.
  void stop() {
    sock_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

  // Closes every descriptor above 0 that /proc/self/fd lists, with system
  // calls only: as many closes as descriptors are open, where trying every
  // number up to RLIMIT_NOFILE (a billion, in some containers) would keep the
  // guard from listening for minutes. False when /proc cannot be read.
  static bool closeListed() {
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    // Listed again after each pass that closed something: the listing is
    // never trusted across a change of what it lists.
    for (bool closed = true; closed;) {
      closed = false;
      if (::lseek(dir, 0, SEEK_SET) != 0) break;
      alignas(struct dirent64) char buf[4096];
      ssize_t n;
      while ((n = ::getdents64(dir, buf, sizeof buf)) > 0) {
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
          at += e->d_reclen;
          int fd = 0;
          const char* c = e->d_name;
          for (; *c >= '0' && *c <= '9' && fd < (1 << 30); ++c) fd = fd * 10 + (*c - '0');
          if (*c != '\0' || c == e->d_name || fd == 0 || fd == dir) continue;
          ::close(fd);
          closed = true;
        }
      }
      if (n < 0) {
        ::close(dir);
        return false;
      }
    }
    ::close(dir);
    return true;
  }

  // The guard's whole life, in the forked child: system calls only.
  [[noreturn]] static void run(int sock) {
    (void)::prctl(PR_SET_NAME, "kavro-git-guard");  // only a name for whoever looks
    // A group of its own, deaf to the signals that end a terminal's or a
    // service's processes: it ends when the worker has, and not before. A
    // guard that cannot be set up ends at once: the worker's next word to it
    // finds it gone, and the worker starts another, or the command fails.
    if (::setpgid(0, 0) != 0) ::_exit(127);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2}) {
      if (::sigaction(sig, &ignore, nullptr) != 0) ::_exit(127);
    }
    // It keeps no descriptor of the worker's (the checkout's lock, a
    // connection to the service, the worker's output, the worker's own end of
    // the socket, whose closing tells it the worker is gone) but its socket.
    if (sock != 0 && ::dup2(sock, 0) != 0) ::_exit(127);
    if (::close_range(1, ~0U, 0) != 0 && !closeListed()) {
      // A kernel without close_range (before 5.9, or a container's filter
      // that refuses it), and no /proc to say what is open: each descriptor
      // the worker may have open.
      struct rlimit open = {};
      const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &open) == 0 && open.rlim_cur != RLIM_INFINITY
                             ? open.rlim_cur
                             : rlim_t{1} << 20;
      for (rlim_t fd = 1; fd < top; ++fd) ::close(static_cast<int>(fd));
    }
    if (::chdir("/") != 0) {
      // Not worth dying for: the directory only stays busy.
    }
    std::int32_t group = 0;
    for (;;) {
      std::int32_t message = 0;
      const ssize_t n = ::recv(0, &message, sizeof message, 0);
      if (n == static_cast<ssize_t>(sizeof message)) {
        group = message;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // end of file: the worker is gone
      }
    }
    if (group > 0) ::kill(-group, SIGKILL);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  UniqueFd sock_;  // the worker's end; close-on-exec, so no child inherits it
};

// Owns a spawn's file actions; `initError` is the init's own result, and
// only what was initialised is destroyed.
struct FileActions {
  posix_spawn_file_actions_t actions;
  const int initError;
  FileActions() : initError(posix_spawn_file_actions_init(&actions)) {}
  ~FileActions() {
    if (initError == 0) posix_spawn_file_actions_destroy(&actions);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// Owns a spawn's attributes, as FileActions its actions.
struct SpawnAttr {
  posix_spawnattr_t attr;
  const int initError;
  SpawnAttr() : initError(posix_spawnattr_init(&attr)) {}
  ~SpawnAttr() {
    if (initError == 0) posix_spawnattr_destroy(&attr);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// The result `rc` of the spawn-setup call `call` for `program`: these report
// their failure as their return value, not through errno.
Status setUp(const std::string& program, const char* call, int rc) {
  if (rc == 0) return ok();
  return fail(Error::fromErrno("fork/exec " + program + ": " + call, rc));
}

// A small file of /proc read whole; empty when it cannot be read.
std::string readSmall(const std::string& path) { return readFile(path).value_or(""); }

// A process of `group`, with its parent's pid; nullopt when it is gone or in another group.
struct Seen {
  Member member;
  pid_t parent = 0;
};

std::optional<Seen> look(const std::string& procRoot, pid_t pid, pid_t group) {
  auto stat = processStat(pid, procRoot);
  if (!stat || stat->group != group) return std::nullopt;
  Seen seen;
  seen.member.pid = pid;
  seen.member.name = std::move(stat->name);
  seen.parent = stat->parent;
  const std::string io = readSmall(procRoot + "/" + std::to_string(pid) + "/io");
  for (const char* key : {"rchar: ", "wchar: "}) {
    const auto at = io.find(key);
    if (at != std::string::npos) seen.member.bytes += std::strtoull(io.c_str() + at + 7, nullptr, 10);
  }
  return seen;
}

std::vector<pid_t> numbers(const std::string& text) {
  std::vector<pid_t> out;
  const char* p = text.c_str();
  for (;;) {
    char* end = nullptr;
    const long n = std::strtol(p, &end, 10);
    if (end == p) break;
    if (n > 0) out.push_back(static_cast<pid_t>(n));
    p = end;
  }
  return out;
}

// The leaders of the groups that run now: children of the worker's that
// only their own `end` may reap.
std::vector<pid_t>& liveLeaders() {
  static std::vector<pid_t> leaders;
  return leaders;
}

// Leaders whose `end` could not reap them (a tracer outside the group held
// their zombies): the worker's own children, reaped once they can be.
std::vector<pid_t>& heldLeaders() {
  static std::vector<pid_t> leaders;
  return leaders;
}

// Whether children the worker did not start (processes that left a group and
// lost their parents) are reaped as they end; see `adoptOrphans`.
bool reapingStrays = false;

// The worker becomes the reaper of every process below it whose parent ends
// first, so that what is left of a killed group becomes its child and can be
// waited for, whoever the host's first process is. Asked once; a kernel that
// refuses leaves the host's reaper to it.
void becomeSubreaper() {
  static const bool asked = [] {
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
    return true;
  }();
  (void)asked;
}

// The worker's children, living or ended and not yet reaped, each with its
// process group: from the children lists of its threads where the kernel
// keeps them, else by a look at every process.
std::vector<std::pair<pid_t, pid_t>> ownChildren() {
  const pid_t self = ::getpid();
  const std::string tasks = "/proc/" + std::to_string(self) + "/task";
  std::vector<pid_t> pids;
  if (::access((tasks + "/" + std::to_string(self) + "/children").c_str(), R_OK) == 0) {
    for (pid_t task : processIds(tasks)) {
      for (pid_t child : numbers(readSmall(tasks + "/" + std::to_string(task) + "/children"))) pids.push_back(child);
    }
  } else {
    pids = processIds("/proc");
  }
  std::vector<std::pair<pid_t, pid_t>> out;
  for (pid_t pid : pids) {
    if (const auto stat = processStat(pid); stat && stat->parent == self) out.emplace_back(pid, stat->group);
  }
  return out;
}

// Reaps the children of the worker's that have ended and are neither the
// guard nor the leader of a running group: orphans it took in as the reaper.
void reapStrays(pid_t guard) {
  const auto& leaders = liveLeaders();
  auto& held = heldLeaders();
  std::erase_if(held, [&](pid_t leader) {
    // Reaped already with the strays below, its id may have gone to a child of the worker's own since.
    if (leader == guard || std::find(leaders.begin(), leaders.end(), leader) != leaders.end()) return true;
    pid_t reaped;
    while ((reaped = ::waitpid(leader, nullptr, WNOHANG)) < 0 && errno == EINTR) {
    }
    return reaped != 0;
  });
  if (!reapingStrays) return;
  for (const auto& [child, group] : ownChildren()) {
    if (child == guard || std::find(leaders.begin(), leaders.end(), child) != leaders.end()) continue;
    while (::waitpid(child, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

// How long `end` waits for a killed group: only a process stuck in the
// kernel outlives SIGKILL that long, and the worker must not hang on it.
constexpr std::chrono::seconds kGroupGone{5};

using Deadline = std::chrono::steady_clock::time_point;

// True when process `pid` has ended, all its threads with it, and is only
// left to be reaped: by its tracer, while one traces it, as no wait of its
// parent's sees it before.
bool deadButHeld(pid_t pid) {
  const std::string status = readSmall("/proc/" + std::to_string(pid) + "/status");
  return status.find("\nState:\tZ") != std::string::npos && status.find("\nThreads:\t1\n") != std::string::npos;
}

// Sleeps the pause of a polling round, then doubles it, up to 20 ms.
void pauseRound(std::chrono::microseconds& pause) {
  const struct timespec wait = {0, static_cast<long>(std::chrono::nanoseconds(pause).count())};
  ::nanosleep(&wait, nullptr);
  pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
}

// Waits, the group killed, until its leader has exited; until `deadline` at
// most. True once the worker may reap it; false for a leader still there at
// the deadline, or dead with a tracer that holds its zombie. Until reaped,
// the leader holds the group's id, so the kill sent again each round (for a
// process forked while the first went out) reaches no one else's processes.
bool awaitLeader(pid_t leader, Deadline deadline) {
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    // Looked at before the wait: a zombie seen here that the wait then misses is a tracer's.
    const bool held = deadButHeld(leader);
    siginfo_t info = {};
    // WNOWAIT: the leader stays a zombie, holding the group's id, until reaped.
    if (::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == leader) return true;
    } else if (errno != EINTR) {
      return false;
    }
    if (held || std::chrono::steady_clock::now() >= deadline) return false;
    ::kill(-leader, SIGKILL);
    pauseRound(pause);
  }
}

// Waits, the leader of `group` killed and exited but not yet reaped, until no
// other process of the group is left, or `deadline` has passed. The worker is
// the reaper of the group's orphans (see `becomeSubreaper`): every process of
// the group but the leader, which has no children left, is a child of the
// worker's or below one, so the group is down to its leader once the worker
// has no other child in it but dead ones that their tracers hold (which hold
// no directory busy, and which the worker may not reap).
void awaitRestOfGroup(pid_t group, Deadline deadline) {
  auto pause = std::chrono::microseconds(200);
  auto others = [group] {
    auto children = ownChildren();
    std::erase_if(children, [group](const auto& c) { return c.first == group || c.second != group; });
    return children;
  };
  for (;;) {
    bool left = false;
    bool reapedSome = false;
    for (const auto& [child, childGroup] : others()) {
      const bool held = deadButHeld(child);  // looked at first, as for the leader
      pid_t reaped;
      while ((reaped = ::waitpid(child, nullptr, WNOHANG)) < 0 && errno == EINTR) {
      }
      if (reaped > 0) reapedSome = true;
      if (reaped == 0 && !held) left = true;
    }
    // The ones just reaped may have had children of their own, now the
    // worker's: the group is down to its leader after a round that finds no
    // one to reap and no one alive.
    if (!left && !reapedSome) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    if (!left) continue;
    ::kill(-group, SIGKILL);
    pauseRound(pause);
  }
}

// The group's members from the leader down, through the children lists of
// every thread: no look at the rest of the system.
std::vector<Member> walkFromLeader(pid_t group, const std::string& procRoot) {
  std::vector<Member> out;
  std::vector<pid_t> todo = {group};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    auto seen = look(procRoot, pid, group);
    if (!seen) continue;  // gone meanwhile, or it left the group: nor do its children count
    if (std::any_of(out.begin(), out.end(), [&](const Member& m) { return m.pid == pid; })) continue;
    out.push_back(std::move(seen->member));
    const std::string tasks = procRoot + "/" + std::to_string(pid) + "/task";
    UniqueDir dir(::opendir(tasks.c_str()));
    if (!dir) continue;
    while (const dirent* e = ::readdir(dir.get())) {
      if (e->d_name[0] == '.') continue;
      for (pid_t child : numbers(readSmall(tasks + "/" + e->d_name + "/children"))) todo.push_back(child);
    }
  }
  return out;
}

// The same from a look at every process, for a kernel that keeps no
// children lists: the group's processes whose parents lead back to the leader.
std::vector<Member> scanForGroup(pid_t group, const std::string& procRoot) {
  std::map<pid_t, Seen> inGroup;
  for (pid_t pid : processIds(procRoot)) {
    if (auto seen = look(procRoot, pid, group)) inGroup.emplace(pid, *seen);
  }
  std::vector<Member> out;
  for (const auto& [pid, seen] : inGroup) {
    pid_t at = pid;
    // Up through the parents inside the group; a loop cannot be longer than the group.
    for (std::size_t steps = 0; at != group && steps <= inGroup.size(); ++steps) {
      const auto it = inGroup.find(at);
      if (it == inGroup.end()) break;
      at = it->second.parent;
    }
    if (at == group && inGroup.count(group)) out.push_back(seen.member);
  }
  return out;
}

}  // namespace

std::vector<Member> groupMembers(pid_t group, const std::string& procRoot) {
  const std::string leaderChildren =
      procRoot + "/" + std::to_string(group) + "/task/" + std::to_string(group) + "/children";
  std::vector<Member> out = ::access(leaderChildren.c_str(), R_OK) == 0 ? walkFromLeader(group, procRoot)
                                                                       : scanForGroup(group, procRoot);
  std::sort(out.begin(), out.end(), [](const Member& a, const Member& b) { return a.pid < b.pid; });
  return out;
}

pid_t guardPid() { return Guard::instance().pid(); }

ProcessGroup::ProcessGroup(pid_t pid, UniqueFd output, UniqueFd stdoutPipe)
    : pid_(pid), output_(std::move(output)), stdout_(std::move(stdoutPipe)) {}

ProcessGroup::ProcessGroup(ProcessGroup&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      restKilled_(other.restKilled_),
      output_(std::move(other.output_)),
      stdout_(std::move(other.stdout_)),
      exit_(std::move(other.exit_)) {}

ProcessGroup::~ProcessGroup() { end(); }

Result<ProcessGroup> ProcessGroup::start(const Launch& launch) {
  Guard& guard = Guard::instance();
  KAVRO_TRY(guard.ensure());
  becomeSubreaper();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::fromErrno("pipe", errno));
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  UniqueFd outRead, outWrite;
  if (launch.separateStdout) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::fromErrno("pipe", errno));
    outRead.reset(fds[0]);
    outWrite.reset(fds[1]);
  }

  const std::string& program = launch.program;
  FileActions fa;
  KAVRO_TRY(setUp(program, "posix_spawn_file_actions_init", fa.initError));
  if (!launch.cwd.empty()) {
    KAVRO_TRY(setUp(program, "posix_spawn_file_actions_addchdir_np",
                    posix_spawn_file_actions_addchdir_np(&fa.actions, launch.cwd.c_str())));
  }
  KAVRO_TRY(setUp(program, "posix_spawn_file_actions_addopen",
                  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0)));
  // dup2 clears close-on-exec on fds 1 and 2; the pipes' own descriptors close at exec.
  KAVRO_TRY(setUp(program, "posix_spawn_file_actions_adddup2",
                  posix_spawn_file_actions_adddup2(
                      &fa.actions, launch.separateStdout ? outWrite.get() : writeEnd.get(), 1)));
  KAVRO_TRY(setUp(program, "posix_spawn_file_actions_adddup2",
                  posix_spawn_file_actions_adddup2(&fa.actions, writeEnd.get(), 2)));
  // The program gets no descriptor of the worker's above 2 but the one it is
  // passed: not the checkout's lock, not the service's connection, not
  // libcurl's sockets.
  if (launch.passFd >= 0) {
    KAVRO_TRY(setUp(program, "posix_spawn_file_actions_adddup2",
                    posix_spawn_file_actions_adddup2(&fa.actions, launch.passFd, 3)));
  }
  KAVRO_TRY(setUp(program, "posix_spawn_file_actions_addclosefrom_np",
                  posix_spawn_file_actions_addclosefrom_np(&fa.actions, launch.passFd >= 0 ? 4 : 3)));
  SpawnAttr sa;
  KAVRO_TRY(setUp(program, "posix_spawnattr_init", sa.initError));
  // The program leads a process group of its own, so that a time limit, a
  // cancel, its own end or the worker's death ends it with every helper it started.
  KAVRO_TRY(setUp(program, "posix_spawnattr_setflags", posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP)));
  KAVRO_TRY(setUp(program, "posix_spawnattr_setpgroup", posix_spawnattr_setpgroup(&sa.attr, 0)));

  std::vector<char*> argv;
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : launch.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn reports its failure as its return value, not through errno.
  const int rc = ::posix_spawn(&pid, launch.program.c_str(), &fa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) {
    struct stat st;
    if (!launch.cwd.empty() && ::stat(launch.cwd.c_str(), &st) != 0) {
      return fail(Error::fromErrno("chdir " + launch.cwd, errno));
    }
    return fail(Error::fromErrno("fork/exec " + launch.program, rc));
  }
  ProcessGroup group(pid, std::move(readEnd), std::move(outRead));
  liveLeaders().push_back(pid);
  // The leader is not reaped before `end`, so its pid, and the group's id, cannot be taken by another process.
  // The system call itself: glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
  group.exit_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // `group` ends on the way out.
  KAVRO_TRY(guard.watch(pid));
  return group;
}

bool ProcessGroup::leaderExited() const {
  if (pid_ <= 0) return true;
  siginfo_t info = {};
  // WNOWAIT: the leader stays a zombie, holding the group's id, until `end`.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid_;
}

void ProcessGroup::kill() const {
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

void ProcessGroup::killRest() {
  if (restKilled_) return;
  kill();
  restKilled_ = true;
}

std::vector<Member> ProcessGroup::members(const std::string& procRoot) const {
  if (pid_ <= 0) return {};
  return groupMembers(pid_, procRoot);
}

int ProcessGroup::end() {
  if (pid_ <= 0) return status_;
  // Whatever is left of the group goes now, also after the leader's own exit:
  // a daemon or a background job started below the program would otherwise run on.
  if (!restKilled_) kill();
  // The command has ended only once every process of it has: one still
  // dying holds its directory, and the volume under it, busy. The leader is
  // reaped last, so the group's id stays its own until then; once it has
  // exited, its children are the worker's.
  const Deadline deadline = std::chrono::steady_clock::now() + kGroupGone;
  const bool reapable = awaitLeader(pid_, deadline);
  awaitRestOfGroup(pid_, deadline);
  // Told before the reaping: until then the group's id cannot be reused.
  (void)Guard::instance().watch(0);
  // A leader the worker cannot reap now reads as killed; it is reaped later,
  // at a later command's end, once it can be.
  int status = SIGKILL;
  if (reapable) {
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    heldLeaders().push_back(pid_);
  }
  auto& leaders = liveLeaders();
  leaders.erase(std::remove(leaders.begin(), leaders.end(), pid_), leaders.end());
  reapStrays(Guard::instance().pid());
  status_ = status;
  pid_ = -1;
  exit_.reset();
  return status_;
}

void adoptOrphans() {
  becomeSubreaper();
  reapingStrays = true;
}

}  // namespace kavro::proc
