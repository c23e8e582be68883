#include "proc/process_group.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kavro::proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

Launch shell(const std::string& script) {
  return {.program = "/bin/sh", .argv = {"sh", "-c", script}, .env = {"PATH=/usr/bin:/bin"}};
}

// Reads the group's output until it has a line (or its end); the line without its line feed.
std::string firstLine(const ProcessGroup& group) {
  std::string text;
  char c;
  while (::read(group.output(), &c, 1) == 1 && c != '\n') text += c;
  return text;
}

// True while a process with this pid exists and is not a zombie.
bool alive(pid_t pid) {
  const std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(ProcessGroup, EndKillsWhatIsLeftOfTheGroupAfterTheLeadersOwnExitToo) {
  struct Case {
    const char* name;
    std::string script;
    int exitCode;  // -1: the leader is killed
  } cases[] = {
      {"the leader has exited, a job it left runs on", "sleep 300 >/dev/null 2>&1 & echo $!; exit 7", 7},
      {"the leader still runs", "sleep 300 >/dev/null 2>&1 & echo $!; exec sleep 300", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StrayProcesses strays;  // the job, should the group's end miss it
    auto group = ProcessGroup::start(shell(strays.exportLine() + c.script));
    ASSERT_TRUE(group.has_value()) << group.error().message();
    const pid_t job = std::stoi(firstLine(*group));
    ASSERT_TRUE(alive(job));
    if (c.exitCode >= 0) {
      EXPECT_TRUE(testing::eventually([&] { return group->leaderExited(); }, 5s));
    }
    const int status = group->end();
    if (c.exitCode >= 0) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGKILL);
    }
    EXPECT_TRUE(testing::eventually([&] { return !alive(job); }, 2s)) << "the job outlived its group's end";
    EXPECT_EQ(group->end(), status) << "ending again gives the same status";
  }
}

// The processes of group `group` that /proc shows, zombies included.
std::vector<std::string> inGroup(pid_t group) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string stat = testing::readFile(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group) {
      out.push_back(stat.substr(0, close + 3));
    }
  }
  return out;
}

// Once `end` has returned, no process of the group is left, not even one
// still dying: a directory git worked in can be unmounted or removed at once.
// Many members make the kernel's teardown after the kill take long enough to
// be seen; each row is tried several times.
TEST(ProcessGroup, EndReturnsOnlyOnceEveryProcessOfTheGroupIsGone) {
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"the leader is killed with its helpers", "for i in $(seq 64); do sleep 300 & done; echo ready; wait"},
      {"helpers of helpers, orphaned when their parents die first",
       "for i in $(seq 16); do sh -c 'for j in 1 2 3 4; do sleep 300 & done; wait' & done; echo ready; wait"},
      {"the leader has exited and left its jobs", "for i in $(seq 64); do sleep 300 & done; echo ready; exit 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 5; ++round) {
      auto group = ProcessGroup::start(shell(c.script));
      ASSERT_TRUE(group.has_value()) << group.error().message();
      const pid_t id = group->pid();
      ASSERT_EQ(firstLine(*group), "ready");
      group->end();
      const auto left = inGroup(id);
      ASSERT_EQ(left, std::vector<std::string>{}) << left.size() << " left in round " << round;
      EXPECT_EQ(::kill(-id, 0), -1);
    }
  }
}

TEST(ProcessGroup, TheLeadersExitIsSeenBeforeItIsReaped) {
  auto group = ProcessGroup::start(shell("exit 3"));
  ASSERT_TRUE(group.has_value());
  ASSERT_GE(group->exitFd(), 0) << "this kernel gives a pidfd";
  struct pollfd p = {group->exitFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_TRUE(group->leaderExited());
  const std::string stat = testing::readFile("/proc/" + std::to_string(group->pid()) + "/stat");
  EXPECT_NE(stat.find(") Z "), std::string::npos) << "a zombie holds the group's id until the end: " << stat;
  const int status = group->end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
}

// The helper of the next test: a process outside the group, in a group of its
// own, that traces one of the group's processes and never waits for it, so
// that the process, once dead, stays a zombie that only the tracer may reap.
// It runs only when that test starts it, and says "seized" once it traces.
TEST(ProcessGroupTracer, HoldsWhatItTraces) {
  const char* report = std::getenv("KAVRO_TRACER_REPORT");
  if (report == nullptr) GTEST_SKIP() << "started by EndDoesNotWaitOnAZombieThatATracerHolds";
  ::setpgid(0, 0);
  const pid_t tracee = std::stoi(std::getenv("KAVRO_TRACEE"));
  const bool seized = ::ptrace(PTRACE_SEIZE, tracee, nullptr, nullptr) == 0;
  std::ofstream(report) << (seized ? "seized" : "refused: " + std::string(std::strerror(errno))) << "\n";
  if (seized) std::this_thread::sleep_for(60s);
}

// A command may have a process of its group traced from outside the group (a
// debugger, or a job of its own that left the group): once killed, that
// process is dead, but only its tracer may reap it. `end` does not wait for
// what the worker cannot reap: a leader held so reads as killed and is
// reaped once the tracer lets it go.
TEST(ProcessGroup, EndDoesNotWaitOnAZombieThatATracerHolds) {
  const std::string self = fs::read_symlink("/proc/self/exe");
  struct Case {
    const char* name;
    const char* tracee;  // in the script: the pid the tracer traces
    bool leader;
  } cases[] = {{"the leader", "$$", true}, {"a helper of the leader's", "$!", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    testing::StrayProcesses strays;  // the tracer
    const std::string report = tmp / "tracer";
    auto group = ProcessGroup::start(
        shell(strays.exportLine() + "sleep 300 & KAVRO_TRACEE=" + c.tracee + " KAVRO_TRACER_REPORT=" + report + " " +
              self + " --gtest_filter=ProcessGroupTracer.HoldsWhatItTraces >/dev/null 2>&1 & exec sleep 300"));
    ASSERT_TRUE(group.has_value()) << group.error().message();
    const pid_t id = group->pid();
    ASSERT_TRUE(testing::eventually([&] { return testing::readFile(report).find('\n') != std::string::npos; }, 10s));
    if (testing::readFile(report) != "seized\n") GTEST_SKIP() << "no ptrace here: " << testing::readFile(report);
    const auto started = std::chrono::steady_clock::now();
    const int status = group->end();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 2s) << "end waited " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms on a zombie it cannot reap";
    EXPECT_EQ(inGroup(id).size(), 1u) << "the traced zombie, and nothing else of the group, is left";
    if (c.leader) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      strays.killAll();
      // Let go by its tracer, the leader is the worker's to reap again: the next command's end does.
      ASSERT_TRUE(testing::eventually([&] { return testing::readFile("/proc/" + std::to_string(id) + "/status")
                                                       .find("TracerPid:\t0\n") != std::string::npos; }, 5s));
      ASSERT_TRUE(ProcessGroup::start(shell("exit 0")).has_value());
      EXPECT_EQ(testing::readFile("/proc/" + std::to_string(id) + "/stat"), "") << "the leader was never reaped";
    }
  }
}

TEST(ProcessGroup, StartsInAGroupOfItsOwnWithStdinFromDevNull) {
  auto group = ProcessGroup::start(shell("readlink /proc/$$/fd/0; cut -d' ' -f5 /proc/$$/stat"));
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(firstLine(*group), "/dev/null");
  EXPECT_EQ(std::stoi(firstLine(*group)), group->pid());
  auto missing = ProcessGroup::start({.program = "/nonexistent/git", .argv = {"git"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/git: no such file or directory");
}

// The worker's open descriptors, by number.
std::vector<std::string> openDescriptors() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A spawn-setup call that fails (here the descriptor to pass, beyond any
// descriptor table) stops the start, named, with nothing started and no
// descriptor left open; before, the program ran without it.
TEST(ProcessGroup, ASpawnSetupCallThatFailsStopsTheStartAndLeavesNothingOpen) {
  const TempDir tmp;
  // The guard, started with the first group, stays: it is no leak of this start's.
  ASSERT_TRUE(ProcessGroup::start(shell("exit 0")).has_value());
  const auto before = openDescriptors();
  Launch launch = shell("echo ran > " + (tmp / "ran"));
  launch.passFd = 1 << 30;
  auto started = ProcessGroup::start(launch);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "fork/exec /bin/sh: posix_spawn_file_actions_adddup2: bad file descriptor");
  EXPECT_EQ(started.error().kind(), ErrorKind::Os);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(tmp / "ran")) << "the program ran";
  // The directory's own descriptor, open while it is listed, is in both lists.
  EXPECT_EQ(openDescriptors(), before);
}

TEST(ProcessGroup, MembersAreTheGroupsProcessesBelowTheLeader) {
  testing::StrayProcesses strays;  // the sleep that left the group, which its end does not reach
  auto group = ProcessGroup::start(
      shell(strays.exportLine() + "sleep 30 & sleep 30 & setsid sleep 30 >/dev/null 2>&1 & echo $!; wait"));
  ASSERT_TRUE(group.has_value());
  (void)firstLine(*group);  // the id of the sleep in a session and group of its own, which `strays` ends
  std::vector<Member> members;
  EXPECT_TRUE(testing::eventually([&] {
    members = group->members();
    return members.size() == 3 && members[1].name == "sleep" && members[2].name == "sleep";
  }, 5s)) << members.size();
  ASSERT_FALSE(members.empty());
  EXPECT_EQ(members[0].pid, group->pid());
  EXPECT_EQ(members[0].name, "sh");
  EXPECT_GT(members[0].bytes, 0u) << "the shell has written its line";
  group->end();
  EXPECT_EQ(group->members(), std::vector<Member>{});
}

// A /proc made by the test: a leader with a thread, helpers below both, a
// process that left the group, one below that, and a job that lost its parent.
class FakeProc {
 public:
  explicit FakeProc(bool childrenLists) : childrenLists_(childrenLists) {}
  void process(pid_t pid, const std::string& name, pid_t parent, pid_t group, int rchar, int wchar,
               std::vector<pid_t> tasks = {}) {
    const std::string dir = root / std::to_string(pid);
    fs::create_directories(dir + "/task/" + std::to_string(pid));
    std::ofstream(dir + "/stat") << pid << " (" << name << ") S " << parent << " " << group << " " << group
                                 << " 0 -1 4194304 100 0 0 0\n";
    std::ofstream(dir + "/io") << "rchar: " << rchar << "\nwchar: " << wchar << "\nsyscr: 1\nsyscw: 1\n";
    for (pid_t tid : tasks) fs::create_directories(dir + "/task/" + std::to_string(tid));
    if (childrenLists_) std::ofstream(dir + "/task/" + std::to_string(pid) + "/children") << "";
  }
  void children(pid_t pid, pid_t tid, const std::string& list) {
    if (childrenLists_) std::ofstream(root / std::to_string(pid) + "/task/" + std::to_string(tid) + "/children") << list;
  }
  TempDir root;

 private:
  bool childrenLists_;
};

TEST(GroupMembers, FromTheLeaderDownWhetherOrNotTheKernelKeepsChildrenLists) {
  for (bool lists : {true, false}) {
    SCOPED_TRACE(lists ? "children lists" : "a look at every process");
    FakeProc proc(lists);
    proc.process(100, "git", 50, 100, 1000, 20, {102});
    proc.process(101, "git-remote-http", 100, 100, 300, 400);
    proc.process(103, "ssh (a) b", 100, 100, 5, 6);  // started by the leader's second thread
    proc.process(104, "setsid", 101, 104, 1, 1);     // left the group
    proc.process(105, "git", 104, 100, 1, 1);        // back in the group, but below one that left it
    proc.process(106, "sleep", 1, 100, 1, 1);        // a job whose parent is gone
    proc.process(200, "git", 1, 200, 1, 1);          // another group
    proc.children(100, 100, "101 ");
    proc.children(100, 102, "103 ");
    proc.children(101, 101, "104 ");
    proc.children(104, 104, "105 ");
    EXPECT_EQ(groupMembers(100, proc.root.path()),
              (std::vector<Member>{{100, "git", 1020}, {101, "git-remote-http", 700}, {103, "ssh (a) b", 11}}));
    EXPECT_EQ(groupMembers(300, proc.root.path()), std::vector<Member>{}) << "no such group";
  }
}

// The helper of the next test: a process that starts a group, says its id
// and waits to be killed. It runs only when that test starts it.
TEST(ProcessGroupGuard, OwnerThatIsKilled) {
  const char* report = std::getenv("KAVRO_GUARD_OWNER");
  if (report == nullptr) GTEST_SKIP() << "started by KillsTheGroupOfAnOwnerThatDies";
  // The starting test's mark, passed on to the group, which that test kills should its guard not.
  const char* mark = std::getenv(testing::StrayProcesses::kVariable);
  auto group = ProcessGroup::start(
      shell(std::string(mark ? std::string("export ") + testing::StrayProcesses::kVariable + "=" + mark + "; " : "") +
            "sleep 300 & exec sleep 300"));
  ASSERT_TRUE(group.has_value());
  std::ofstream(report) << group->pid() << " " << guardPid() << "\n";
  ::pause();
}

TEST(ProcessGroupGuard, KillsTheGroupOfAnOwnerThatDies) {
  TempDir tmp;
  testing::StrayProcesses strays;  // the owner's group, should the guard not end it
  testing::BackgroundProcess owner(
      {"/proc/self/exe", "--gtest_filter=ProcessGroupGuard.OwnerThatIsKilled"},
      testing::environWith({{"KAVRO_GUARD_OWNER", tmp / "ids"}, {testing::StrayProcesses::kVariable, strays.value()}}),
      tmp / "out", tmp / "err");
  pid_t group = 0, guard = 0;
  ASSERT_TRUE(testing::eventually([&] {
    const std::string ids = testing::readFile(tmp / "ids");
    return ids.find('\n') != std::string::npos && std::sscanf(ids.c_str(), "%d %d", &group, &guard) == 2;
  }, 10s)) << testing::readFile(tmp / "out") << testing::readFile(tmp / "err");
  ASSERT_GT(group, 0);
  ASSERT_TRUE(alive(group));
  ASSERT_EQ(::kill(owner.pid(), SIGKILL), 0);
  auto groupAlive = [&] {
    const auto left = inGroup(group);
    return std::any_of(left.begin(), left.end(), [](const std::string& p) { return !p.ends_with(" Z"); });
  };
  EXPECT_TRUE(testing::eventually([&] { return !groupAlive(); }, 3s)) << "a process of the dead owner's group runs on";
  EXPECT_TRUE(testing::eventually([&] { return !alive(guard); }, 3s)) << "the guard ends with its owner";
}

// The helper of the next test: a worker-like process that starts a command
// whose job leaves its group and outlives it, lets the job end, runs one more
// command, then tells whether the job is still there as its zombie.
TEST(ProcessGroupOrphans, WorkerWhoseCommandLeftAJob) {
  const char* report = std::getenv("KAVRO_ORPHANS_REPORT");
  if (report == nullptr) GTEST_SKIP() << "started by AWorkerReapsTheJobsItTookIn";
  if (std::string(std::getenv("KAVRO_ORPHANS_ADOPT")) == "1") adoptOrphans();
  pid_t job = 0;
  {
    // The job says its pid once it has left the group; the leader still runs when the group ends.
    auto group = ProcessGroup::start(shell("setsid sh -c 'echo $$; exec sleep 0.3 >/dev/null 2>&1' & wait"));
    ASSERT_TRUE(group.has_value());
    job = std::stoi(firstLine(*group));
    group->end();
  }
  ASSERT_TRUE(testing::eventually([&] { return !alive(job); }, 5s));
  ASSERT_TRUE(ProcessGroup::start(shell("exit 0")).has_value());
  const std::string stat = testing::readFile("/proc/" + std::to_string(job) + "/stat");
  std::ofstream(report) << (stat.empty() ? "gone" : stat.substr(stat.rfind(')') + 2, 1)) << "\n";
}

// A job that left its command's group is not killed with it; when its parent
// is gone the worker takes it in, and reaps it once it ends, so a worker
// whose post-sync command starts a daemon at every sync collects no zombies.
TEST(ProcessGroupOrphans, AWorkerReapsTheJobsItTookIn) {
  struct Case {
    const char* adopt;
    const char* left;
  } cases[] = {{"1", "gone"}, {"0", "Z"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("adoptOrphans ") + c.adopt);
    TempDir tmp;
    const auto r = testing::runProcess(
        {"/proc/self/exe", "--gtest_filter=ProcessGroupOrphans.WorkerWhoseCommandLeftAJob"},
        testing::environWith({{"KAVRO_ORPHANS_REPORT", tmp / "left"}, {"KAVRO_ORPHANS_ADOPT", c.adopt}}), 30s);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(testing::readFile(tmp / "left"), std::string(c.left) + "\n");
  }
}

// True once the guard `guard` holds nothing but its socket, as descriptor 0.
::testing::AssertionResult holdsOnlyItsSocket(pid_t guard) {
  // The guard closes what it inherited right after the fork, while the worker goes on.
  std::vector<std::string> fds;
  if (testing::eventually([&] {
        fds.clear();
        std::error_code err;
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(guard) + "/fd", err)) {
          fds.push_back(e.path().filename().string() + " " + fs::read_symlink(e.path(), err).string().substr(0, 7));
        }
        return fds == std::vector<std::string>{"0 socket:"};
      }, 2s)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << fds.size() << " descriptors: " << (fds.empty() ? "" : fds.back());
}

TEST(ProcessGroupGuard, HoldsNothingOfTheWorkersAndComesBackWhenKilled) {
  ASSERT_TRUE(ProcessGroup::start(shell("exit 0")).has_value());
  const pid_t guard = guardPid();
  ASSERT_GT(guard, 0);
  EXPECT_TRUE(holdsOnlyItsSocket(guard));
  EXPECT_EQ(testing::readFile("/proc/" + std::to_string(guard) + "/comm"), "kavro-git-guard\n");
  EXPECT_EQ(::getpgid(guard), guard) << "a signal to the worker's group does not reach it";

  ASSERT_EQ(::kill(guard, SIGKILL), 0);
  ASSERT_TRUE(testing::eventually([&] { return !alive(guard); }, 2s));
  auto group = ProcessGroup::start(shell("echo hi"));
  ASSERT_TRUE(group.has_value()) << group.error().message();
  EXPECT_EQ(firstLine(*group), "hi");
  EXPECT_NE(guardPid(), guard);
  EXPECT_TRUE(alive(guardPid()));
  EXPECT_EQ(::waitpid(guard, nullptr, WNOHANG), -1) << "the killed guard was reaped";
}

// The helper of the next test: a worker whose kernel refuses close_range
// (an older kernel, or a container's system-call filter), with its guard.
TEST(ProcessGroupGuard, UnderAFilterThatRefusesCloseRange) {
  if (std::getenv("KAVRO_GUARD_NO_CLOSE_RANGE") == nullptr) GTEST_SKIP() << "started by HoldsNothingWithoutCloseRange";
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
  ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0) << std::strerror(errno);
  ASSERT_NE(::syscall(__NR_close_range, 1000000, 1000001, 0), 0) << "the filter lets close_range through";
  const TempDir tmp;
  const int open = ::open((tmp / "open").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(open, 0);
  auto group = ProcessGroup::start(shell("ls /proc/$$/fd"));
  ASSERT_TRUE(group.has_value()) << group.error().message();
  // For the starting test to end, should it hold on to what it got.
  std::ofstream(std::getenv("KAVRO_GUARD_NO_CLOSE_RANGE")) << guardPid() << "\n";
  EXPECT_TRUE(holdsOnlyItsSocket(guardPid()));
  std::string listed;
  char c;
  while (::read(group->output(), &c, 1) == 1) listed += c;
  EXPECT_EQ(listed, "0\n1\n2\n") << "the program holds nothing of the worker's either";
  ::close(open);
}

// Where the kernel refuses close_range, the guard still keeps nothing of the
// worker's: not the checkout's lock, and not the worker's end of its socket,
// whose closing alone tells it that the worker is gone.
TEST(ProcessGroupGuard, HoldsNothingWithoutCloseRange) {
  TempDir tmp;
  // Output to files: a guard that kept the worker's descriptors would hold a pipe open.
  std::optional<int> code;
  {
    testing::BackgroundProcess worker(
        {"/proc/self/exe", "--gtest_filter=ProcessGroupGuard.UnderAFilterThatRefusesCloseRange"},
        testing::environWith({{"KAVRO_GUARD_NO_CLOSE_RANGE", tmp / "guard"}}), tmp / "out", tmp / "err");
    code = worker.wait(30s);
  }
  // A guard that kept the worker's end of its socket would never end.
  const std::string guard = testing::readFile(tmp / "guard");
  if (!guard.empty() && alive(std::stoi(guard))) ::kill(std::stoi(guard), SIGKILL);
  EXPECT_EQ(code, 0) << testing::readFile(tmp / "out") << testing::readFile(tmp / "err");
  EXPECT_NE(testing::readFile(tmp / "out").find("[  PASSED  ] 1 test"), std::string::npos);
  ASSERT_FALSE(guard.empty());
  EXPECT_TRUE(testing::eventually([&] { return !alive(std::stoi(guard)); }, 3s)) << "the guard outlived its worker";
}

// The helper of the next test: a worker whose kernel refuses close_range,
// with every descriptor number up to a million allowed, as a container may
// give (docker's "infinity" reaches a billion). Its filter ends any process
// of it that closes a descriptor at or above 4096, where none is open.
TEST(ProcessGroupGuard, UnderAHighDescriptorLimitWithoutCloseRange) {
  if (std::getenv("KAVRO_GUARD_HIGH_LIMIT") == nullptr) GTEST_SKIP() << "started by ClosesOnlyWhatIsOpenWithoutCloseRange";
  struct rlimit limit = {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, rlim_t{1} << 20);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0) << std::strerror(errno);
  if (limit.rlim_cur < 8192) GTEST_SKIP() << "a hard descriptor limit of " << limit.rlim_cur;
  constexpr std::uint32_t kHighest = 4096;
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x80000000u, 2, 0),  // a negative descriptor: EBADF as always
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kHighest, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
  ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0) << std::strerror(errno);
  auto group = ProcessGroup::start(shell("exec sleep 30"));
  ASSERT_TRUE(group.has_value()) << group.error().message();
  EXPECT_TRUE(holdsOnlyItsSocket(guardPid()));
  {
    std::ofstream out(std::getenv("KAVRO_GUARD_HIGH_LIMIT"));
    out << guardPid() << " " << group->pid() << "\n";
  }
  // The worker dies with its program running: its guard is to end the program.
  ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Without close_range, the guard closes the descriptors it inherited, not
// every number up to RLIMIT_NOFILE: at a billion, that is minutes of a core
// before it listens, while the worker's git runs unguarded, and again for
// each guard the worker starts when the last one does not listen.
TEST(ProcessGroupGuard, ClosesOnlyWhatIsOpenWithoutCloseRange) {
  TempDir tmp;
  std::optional<int> code;
  {
    testing::BackgroundProcess worker(
        {"/proc/self/exe", "--gtest_filter=ProcessGroupGuard.UnderAHighDescriptorLimitWithoutCloseRange"},
        testing::environWith({{"KAVRO_GUARD_HIGH_LIMIT", tmp / "guard"}}), tmp / "out", tmp / "err");
    code = worker.wait(30s);
  }
  const std::string out = testing::readFile(tmp / "out");
  if (out.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << out;
  int guard = 0, program = 0;
  std::istringstream(testing::readFile(tmp / "guard")) >> guard >> program;
  ASSERT_GT(program, 0) << out << testing::readFile(tmp / "err");
  const bool ended = testing::eventually([&] { return !alive(program); }, 3s);
  if (!ended) ::kill(program, SIGKILL);
  if (guard > 0 && alive(guard)) ::kill(guard, SIGKILL);
  EXPECT_EQ(code, 0) << out << testing::readFile(tmp / "err");
  EXPECT_TRUE(ended) << "the program outlived its worker: the guard did not get to listen";
}

}  // namespace
}  // namespace kavro::proc
