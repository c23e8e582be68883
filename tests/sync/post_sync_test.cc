// The post-sync command as the cycle runs it: its settings, its environment,
// its spacing after failures, and a real program run under its limits.
#include "sync/post_sync.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/observe.h"
#include "base/text.h"
#include "tests/support/process.h"
#include "tests/support/recording_observer.h"
#include "tests/support/temp_dir.h"

namespace kavro::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

TEST(PostSyncSettings, AreReadFromTheEnvironment) {
  struct Case {
    const char* name;
    const char* command;
    const char* timeout;
    // Holds no value when the settings must be refused; only then is `error` compared, against the
    // whole message.
    std::optional<PostSyncSettings> want;
    std::string error;
  };
  const Case cases[] = {
      {"unset: no command, ten minutes", nullptr, nullptr, PostSyncSettings{"", 10min}, ""},
      {"trimmed path and time", "  /usr/local/bin/reload\n", " 90s ", PostSyncSettings{"/usr/local/bin/reload", 90s},
       ""},
      {"zero: no limit", "/bin/true", "0", PostSyncSettings{"/bin/true", 0s}, ""},
      {"a relative path is refused", "reload.sh", nullptr, std::nullopt,
       "invalid value \"reload.sh\" for KAVRO_POST_SYNC_COMMAND: not an absolute path"},
      {"a command line is no path", "systemctl reload nginx", nullptr, std::nullopt,
       "invalid value \"systemctl reload nginx\" for KAVRO_POST_SYNC_COMMAND: not an absolute path"},
      {"a time that is none", "/bin/true", "ten", std::nullopt,
       "invalid value \"ten\" for KAVRO_POST_SYNC_TIMEOUT: not a duration of 0 or more"},
      {"a negative time", "/bin/true", "-1s", std::nullopt,
       "invalid value \"-1s\" for KAVRO_POST_SYNC_TIMEOUT: not a duration of 0 or more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set for every case, so values in the environment the tests run under
    // cannot decide a result.
    ScopedEnv command("KAVRO_POST_SYNC_COMMAND", c.command);
    ScopedEnv timeout("KAVRO_POST_SYNC_TIMEOUT", c.timeout);
    const auto got = postSyncFromEnvironment();
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->command, c.want->command);
    EXPECT_EQ(got->timeout, c.want->timeout);
  }
}

// Three things can happen to a variable: it is left out (the worker's key and tokens, and the
// service manager's notify and watchdog variables), replaced by the run's own value
// (KAVRO_SHA=stale becomes aaaa), or passed on untouched. Names are matched whole: KAVRO_API_KEY
// goes while KAVRO_API_KEYS stays.
TEST(PostSyncEnvironment, LeavesTheWorkersSecretsOutAndNamesTheRun) {
  const std::vector<std::string> worker = {
      "PATH=/usr/bin:/bin",       "KAVRO_API_KEY=key",       "ZORVEL_TOKEN=token", "KAVRO_GITEA_TOKEN=gitea",
      "NOTIFY_SOCKET=/run/notify", "WATCHDOG_USEC=120000000", "WATCHDOG_PID=1",     "KAVRO_SHA=stale",
      "WORKER_ID=from-the-unit",  "KAVRO_API_KEYS=not-the-key", "HOME=/var/lib/x",
      // What git alone is kept from stays the command's.
      "GIT_DIR=/x/.git", "LANGUAGE=de", "KAVRO_GIT_ASKPASS_FD=3"};
  // The empty `previous` must still come out as KAVRO_PREVIOUS_SHA= with no value, so a script can
  // tell a first checkout from a variable that was never set.
  const PostSyncRun run{.sha = "aaaa", .previous = "", .repoDir = "/w/p1", .projectID = "p1", .workerID = "w1"};
  auto env = postSyncEnvironment(worker, run);
  // The order of the variables is no part of the rule. The whole list is compared, so a stale
  // KAVRO_SHA left beside the new one would fail too.
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"GIT_DIR=/x/.git", "HOME=/var/lib/x", "KAVRO_API_KEYS=not-the-key",
                                           "KAVRO_GIT_ASKPASS_FD=3", "KAVRO_PREVIOUS_SHA=",
                                           "KAVRO_REPO_DIR=/w/p1", "KAVRO_SHA=aaaa", "LANGUAGE=de", "PATH=/usr/bin:/bin",
                                           "WORKER_ID=w1", "WORKER_PROJECT_ID=p1"}));
}

// The wait is the poll interval times 2^(failures-1), held at one hour: 30s after 7 failures is
// 30s * 64 = 1920s, and after 8 the 3840s is cut to 1h. A poll interval already above the hour is
// kept as it is, so 2h stays 2h. A zero interval doubles as if it were 1ns: 1, 2, 4ns at the third
// failure. The case with 1000 failures holds the calculation to the cap where plain doubling would
// overflow.
TEST(PostSyncRetryWait, DoublesFromThePollIntervalUpToAnHour) {
  struct Case {
    std::chrono::nanoseconds poll;
    int failures;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {200ms, 1, 200ms}, {200ms, 2, 400ms},  {200ms, 3, 800ms},  {200ms, 4, 1600ms},
      {30s, 1, 30s},     {30s, 7, 1920s},    {30s, 8, 1h},       {30s, 1000, 1h},
      {2h, 1, 2h},       {2h, 5, 2h},        {0s, 3, 4ns},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(postSyncRetryWait(c.poll, c.failures), c.want)
        << formatDuration(c.poll) << " after " << c.failures << " failures";
  }
}

// A post-sync program written as a shell script in a temporary directory,
// which also serves as the checkout it runs in.
class PostSyncRunTest : public ::testing::Test {
 protected:
  // Each call overwrites the same path, so only the latest script can be run. A timeout of zero
  // means no limit.
  PostSyncSettings script(const std::string& body, std::chrono::nanoseconds timeout = 10s) {
    const std::string path = tmp / "post-sync.sh";
    // The stream is a temporary, closed at the end of this statement: Linux refuses to execute a
    // file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return {path, timeout};
  }

  // The ids name no real commit and the directory holds no repository; the run only hands them to
  // the script.
  PostSyncRun run() const {
    return {.sha = std::string(40, 'b'), .previous = std::string(40, 'a'), .repoDir = tmp / "checkout",
            .projectID = "p1", .workerID = "w1"};
  }

  void SetUp() override { fs::create_directories(tmp / "checkout"); }

  TempDir tmp;
  testing::RecordingObserver seen{50ms};
  // Declared after `seen` so that it is destroyed first, while the observer it was given still
  // exists.
  observe::Installed installed{seen};
  CancelToken ctx;
};

TEST_F(PostSyncRunTest, RunsInTheCheckoutWithNothingOfTheWorkersAndPassesItsLinesOn) {
  // Set in this process's real environment, so the script's "unset" shows that the run itself left
  // it out.
  ScopedEnv key("KAVRO_API_KEY", "secret-key");
  // The form ${KAVRO_API_KEY-unset} prints "unset" only for an absent variable, not for an empty
  // one. That line goes to standard error and must still arrive in its place among the others.
  // Counting standard input reads it to its end, so an input left open would hold the script until
  // its limit.
  const auto settings = script(
      "echo \"argv: $0 $#\"\n"
      "echo \"cwd: $(pwd)\"\n"
      "echo \"sha: $KAVRO_SHA from $KAVRO_PREVIOUS_SHA in $KAVRO_REPO_DIR for $WORKER_PROJECT_ID/$WORKER_ID\"\n"
      "echo \"key: ${KAVRO_API_KEY-unset}\" >&2\n"
      "echo \"stdin: $(cat | wc -c) bytes\"\n"
      // The shell keeps the script open; the one it becomes holds only what
      // the command was given (the glob's own descriptor is closed by the test).
      "exec /bin/sh -c 'printf \"fds:\"; for f in /proc/$$/fd/*; do [ -e $f ] && printf \" %s\" ${f##*/}; done; true'\n");
  const Status ran = runPostSync(ctx, settings, run());
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  const std::string dir = tmp / "checkout";
  // The lines are compared in order and in full. Any descriptor of the worker's that leaked into
  // the command would show after 0 1 2.
  EXPECT_EQ(seen.lines, (std::vector<std::string>{
                             "post-sync: argv: " + settings.command + " 0",
                             "post-sync: cwd: " + dir,
                             "post-sync: sha: " + std::string(40, 'b') + " from " + std::string(40, 'a') + " in " +
                                 dir + " for p1/w1",
                             "post-sync: key: unset",
                             "post-sync: stdin: 0 bytes",
                             "post-sync: fds: 0 1 2",
                         }));
  EXPECT_EQ(seen.postSync, (std::vector<std::string>{"started " + std::string(40, 'b'), "ok"}));
}

TEST_F(PostSyncRunTest, AFailureNamesTheCommandHowItEndedAndItsLastLine) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // after "post-sync command <path>: "
    observe::GitResult counted;
  };
  // The message ends with the last line that is not blank, from either stream: the first case
  // prints an empty line after the nginx error, and the error is still the one quoted. With no
  // output the message stops at the status.
  const Case cases[] = {
      {"an exit status", "echo reloading\necho 'nginx: [emerg] unknown directive' >&2\necho\nexit 3\n",
       "exit status 3: nginx: [emerg] unknown directive", observe::GitResult::Failed},
      {"silent", "exit 1\n", "exit status 1", observe::GitResult::Failed},
      {"a signal", "echo about to go\nkill -TERM $$\n", "signal: terminated: about to go", observe::GitResult::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The observer gathers over all cases; clearing it ties the last entry checked below to this
    // case's run.
    seen.postSync.clear();
    const auto settings = script(c.body);
    const Status ran = runPostSync(ctx, settings, run());
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().message(), "post-sync command " + settings.command + ": " + c.want);
    EXPECT_EQ(seen.postSync.back(), c.counted == observe::GitResult::Ok ? "ok" : "failed");
  }
  // A program that cannot be started has no exit status and no output, so the system's error takes
  // their place in the message.
  const Status missing = runPostSync(ctx, {tmp / "no-such-program", 10s}, run());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "post-sync command " + (tmp / "no-such-program") + ": fork/exec " +
                                           (tmp / "no-such-program") + ": no such file or directory");
}

// Whether process `pid` still runs (a zombie counts as ended).
bool running(pid_t pid) {
  // For a process that is gone there is no such file: the line stays empty, no parenthesis is
  // found and the answer is false.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(stat, all);
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the last
  // one is searched for. In "42 (a) b) S 1" it is the one after b, and two characters on stands
  // the state, S.
  const auto close = all.rfind(')');
  return close != std::string::npos && all.size() > close + 2 && all[close + 2] != 'Z';
}

TEST_F(PostSyncRunTest, AtItsLimitTheWholeGroupIsKilledWhileTheWorkerStaysAlive) {
  const std::string child = tmp / "child.pid";
  testing::StrayProcesses strays;  // the child, should the group's kill miss it
  // The background sleep is the process that killing the shell alone would leave behind. The shell
  // waits for it, so the limit ends the run and not an early exit.
  const auto settings =
      script(strays.exportLine() + "echo started\nsleep 60 &\necho $! > " + child + "\nwait\n", 600ms);
  const auto began = std::chrono::steady_clock::now();
  const Status ran = runPostSync(ctx, settings, run());
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().message(), "post-sync command " + settings.command + ": timed out after 600ms: started");
  EXPECT_EQ(ran.error().kind(), ErrorKind::DeadlineExceeded);
  EXPECT_EQ(seen.postSync.back(), "timeout");
  EXPECT_GE(ended - began, 600ms);
  const pid_t pid = std::stoi(testing::readFile(child));
  // Polled, because a killed process may take a moment to disappear after the run has returned.
  EXPECT_TRUE(testing::eventually([&] { return !running(pid); }, 5s)) << "the command's child outlived it";
  EXPECT_LE(seen.longestGap(began, ended), 200ms) << "no sign of life while the command ran";
}

TEST_F(PostSyncRunTest, AStopOfTheWorkerEndsTheCommandAndIsNoVerdictOnIt) {
  // With no time limit, only the cancel can end the run before the sleep does.
  const auto settings = script("sleep 60\n", 0s);
  // The run blocks this thread, so the cancel comes from another one, after a delay that gives the
  // command time to start.
  std::thread stop([this] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  const auto began = std::chrono::steady_clock::now();
  const Status ran = runPostSync(ctx, settings, run());
  // Joined before the first assertion: an ASSERT that returned with the thread still joinable
  // would end the whole test program.
  stop.join();
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().kind(), ErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  // The start is noted, but no "ok", "failed" or "timeout" follows it: a stop is not counted as an
  // outcome of the command.
  EXPECT_EQ(seen.postSync, (std::vector<std::string>{"started " + std::string(40, 'b')}));
}

}  // namespace
}  // namespace kavro::sync
