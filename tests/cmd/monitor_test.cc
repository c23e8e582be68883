/*
 * Checks what a sync worker tells the outside about its cycles: a one-line status, a metrics text,
 * a metrics file replaced as a whole, and messages on a service manager's notify socket. The first
 * tests call the formatting, counting and file-writing parts directly. The Monitor tests then feed
 * cycle results in and read the effects back from the metrics file, a temporary error stream or a
 * socket bound by the test. Counters, gauges and the memory of earlier problems carry over between
 * calls on one object, so the order of calls within a test is part of what it checks.
 */
#include "cmd/kavro-git/monitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fd.h"
#include "tests/support/notify_socket.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kavro::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// Builds the report of a cycle that attempted a delivery; attempted is set to true here, so cycles
// with no report at all pass a plain sync::CycleReport{} instead.
sync::CycleReport told(std::string delivered, std::string current = "", std::string desired = "",
                       bool postSyncPending = false) {
  // Designated initializers must follow the order in which CycleReport declares its members, so
  // reordering that struct stops this from compiling.
  return {.delivered = std::move(delivered), .attempted = true, .current = std::move(current),
          .desired = std::move(desired), .postSyncPending = postSyncPending};
}

// Which details appear depends on the outcome: a synced line has the short revision, cycle number
// and duration, an idle line only the cycle number, and a failed line the error and the failures
// in a row. The revision is cut to seven characters and 420 ms is shown as 0.4 s.
TEST(CycleStatusLine, NamesTheOutcome) {
  const std::string sha = "1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d";
  struct Case {
    const char* name;
    // The result and the report are separate inputs: a failed result gives a "failed:" line even
    // when the report is empty, as in the "no report delivered" row.
    Status result;
    sync::CycleReport told;
    std::uint64_t cycle, inRow;
    std::chrono::nanoseconds took;
    std::string want;
  };
  // The prefix has 26 characters, so the text is 326 long and the cut at 200 keeps the prefix and
  // 174 of the x's.
  const std::string longError = "git fetch --prune origin: " + std::string(300, 'x');
  // Runs of line breaks and tabs fold into one space, so the status stays on one line. The limit
  // is 200 bytes of error text, but 199 a's followed by a two-byte character would put the cut
  // inside that character, so only the 199 are kept. The count and the pending note are added
  // after the cut, so a long error cannot push them out.
  const Case cases[] = {
      {"synced", ok(), told("synced", sha, sha), 12, 0, 420ms, "synced 1a2b3c4 (cycle 12, 0.4 s)"},
      {"idle", ok(), told("idle"), 3, 0, 5ms, "idle (cycle 3)"},
      {"failed, several lines folded", fail(Error(ErrorKind::ExitStatus, "git fetch --prune origin: fatal: x\n\t"
                                                                          "more\r\n: exit status 128")),
       told("failed", sha, sha), 7, 3, 1s, "failed: git fetch --prune origin: fatal: x more : exit status 128 (3 in a row)"},
      {"no report delivered", fail(Error(ErrorKind::Unavailable, "GET \"http://s/x\": Connection refused")),
       sync::CycleReport{}, 1, 1, 1s, "failed: GET \"http://s/x\": Connection refused (1 in a row)"},
      {"long error cut", fail(Error(ErrorKind::Internal, longError)), told("failed"), 2, 2, 1s,
       "failed: " + longError.substr(0, 200) + "... (2 in a row)"},
      {"cut never splits a character", fail(Error(ErrorKind::Internal, std::string(199, 'a') + "\xc3\xa9tail")),
       told("failed"), 2, 1, 1s, "failed: " + std::string(199, 'a') + "... (1 in a row)"},
      {"a post-sync command failing", fail(Error(ErrorKind::ExitStatus, "post-sync command /x: exit status 1")),
       told("failed", sha, sha, true), 9, 4, 1s,
       "failed: post-sync command /x: exit status 1 (4 in a row; post-sync command pending)"},
      {"a long error still says the run is pending", fail(Error(ErrorKind::Internal, longError)),
       told("failed", sha, sha, true), 2, 2, 1s,
       "failed: " + longError.substr(0, 200) + "... (2 in a row; post-sync command pending)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cycleStatusLine(c.result, c.told, c.cycle, c.inRow, c.took), c.want);
  }
}

// The value of the one sample whose line starts with `series`.
std::string sample(const std::string& text, const std::string& series) {
  // Returns the words "absent" or "repeated" instead of a value when there is not exactly one
  // match, so the caller's EXPECT_EQ fails with a readable reason.
  std::istringstream in(text);
  std::string line, found = "absent";
  int n = 0;
  while (std::getline(in, line)) {
    // The added space makes the match end where the series ends, and the value is taken from just
    // after it.
    if (line.rfind(series + " ", 0) == 0) {
      found = line.substr(series.size() + 1);
      ++n;
    }
  }
  return n > 1 ? "repeated" : found;
}

TEST(Metrics, EverySeriesIsDeclaredLabelledAndStartsAtZero) {
  // The worker id holds a quote, a backslash and a line break, which must each come out escaped as
  // in w below. A raw line break would split every sample over two lines.
  Metrics m("w\"1\\\n");
  const std::string text = m.render();
  const std::string w = R"(worker_id="w\"1\\\n")";
  EXPECT_EQ(sample(text, "kavro_git_up{" + w + "}"), "1");
  EXPECT_EQ(sample(text, "kavro_git_idle{" + w + "}"), "0");
  EXPECT_EQ(sample(text, "kavro_git_warnings_total{" + w + ",kind=\"housekeeping\"}"), "0");
  EXPECT_EQ(sample(text, "kavro_git_warnings_total{" + w + ",kind=\"post-sync\"}"), "0") << "every kind is there from the start";
  // Counters are present at zero before anything happens, so a scraper can see the first increase
  // as a change from 0 to 1.
  for (const char* o : {"synced", "syncing", "failed", "idle", "error"}) {
    EXPECT_EQ(sample(text, "kavro_git_cycles_total{" + w + ",outcome=\"" + o + "\"}"), "0") << o;
  }
  EXPECT_EQ(sample(text, "kavro_git_git_commands_total{" + w + ",command=\"rev-parse\",result=\"timeout\"}"), "0");
  EXPECT_EQ(sample(text, "kavro_git_control_requests_total{" + w + ",endpoint=\"register\",result=\"http_5xx\"}"), "0");
  EXPECT_EQ(sample(text, "kavro_git_last_success_timestamp_seconds{" + w + "}"), "0.000");
  for (const char* r : {"ok", "failed", "timeout"}) {
    EXPECT_EQ(sample(text, "kavro_git_post_sync_runs_total{" + w + ",result=\"" + r + "\"}"), "0") << r;
  }
  EXPECT_EQ(sample(text, "kavro_git_post_sync_pending{" + w + "}"), "0");
  EXPECT_EQ(text.find("kavro_git_checkout_info"), std::string::npos) << "no revision is known before a report";
  // Each family is announced once, HELP then TYPE, before its samples.
  std::istringstream in(text);
  std::string line, family;
  // The loop remembers the family announced last. A sample must start with that name and have
  // worker_id as its first label; a sample ahead of any announcement fails too, because family is
  // still empty then.
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) == 0) {
      // "# HELP " is 7 characters long, so in a line for kavro_git_up the next space is at 19 and
      // 19 - 7 = 12 characters are the name.
      family = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(seen.insert(family).second) << family;
      ASSERT_TRUE(std::getline(in, line));
      EXPECT_EQ(line.rfind("# TYPE " + family + " ", 0), 0u) << line;
    } else {
      EXPECT_EQ(line.rfind(family + "{" + w, 0), 0u) << line;
    }
  }
  // Adding a family that is present from the start means raising this number. The checkout info is
  // not among the twelve, since it appears only once revisions were reported.
  EXPECT_EQ(seen.size(), 12u);
}

TEST(Metrics, CyclesCommandsAndRequestsAccumulate) {
  Metrics m("w1");
  // A fixed start time makes the rendered timestamps exact: the last cycle, at t0 + 60 s, must
  // read 1700000060.000.
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  m.countRequest("register", "ok");
  m.countRequest("desired", "http_5xx");
  m.countRequest("desired", "ok");
  m.countGit("clone", observe::GitResult::Ok);
  m.countGit("checkout", observe::GitResult::Failed);
  m.countGit("clean", observe::GitResult::Ok);
  // One success is followed by two failures, so the failure streak ends at 2 and the last success
  // stays at t0, while last cycle time and duration come from the third call (20 ms, shown as
  // 0.020).
  m.countCycle("synced", false, t0, 1500ms, true, "aaa", "aaa");
  m.countCycle("failed", true, t0 + 30s, 250ms, true, "aaa", "b\"b");
  m.countCycle("error", true, t0 + 60s, 20ms, false, "", "");
  m.countPostSync(observe::GitResult::Ok);
  m.countPostSync(observe::GitResult::Timeout);
  m.countPostSync(observe::GitResult::Timeout);
  m.setPostSyncPending(true);
  const std::string text = m.render();
  const std::pair<std::string, std::string> want[] = {
      {R"(kavro_git_cycles_total{worker_id="w1",outcome="synced"})", "1"},
      {R"(kavro_git_cycles_total{worker_id="w1",outcome="failed"})", "1"},
      {R"(kavro_git_cycles_total{worker_id="w1",outcome="error"})", "1"},
      {R"(kavro_git_last_cycle_timestamp_seconds{worker_id="w1"})", "1700000060.000"},
      {R"(kavro_git_last_success_timestamp_seconds{worker_id="w1"})", "1700000000.000"},
      {R"(kavro_git_last_cycle_duration_seconds{worker_id="w1"})", "0.020"},
      {R"(kavro_git_consecutive_failures{worker_id="w1"})", "2"},
      {R"(kavro_git_git_commands_total{worker_id="w1",command="checkout",result="failed"})", "1"},
      {R"(kavro_git_git_commands_total{worker_id="w1",command="clean",result="ok"})", "1"},
      {R"(kavro_git_control_requests_total{worker_id="w1",endpoint="desired",result="http_5xx"})", "1"},
      {R"(kavro_git_control_requests_total{worker_id="w1",endpoint="desired",result="ok"})", "1"},
      {R"(kavro_git_post_sync_runs_total{worker_id="w1",result="ok"})", "1"},
      {R"(kavro_git_post_sync_runs_total{worker_id="w1",result="failed"})", "0"},
      {R"(kavro_git_post_sync_runs_total{worker_id="w1",result="timeout"})", "2"},
      {R"(kavro_git_post_sync_pending{worker_id="w1"})", "1"},
      // The cycle without a report keeps the revisions that were last reported.
      {R"(kavro_git_checkout_info{worker_id="w1",current="aaa",desired="b\"b"})", "1"},
  };
  for (const auto& [series, value] : want) EXPECT_EQ(sample(text, series), value) << series;
}

TEST(WriteFileAtomically, ReplacesTheFileReadableByAllAndLeavesNothingBehind) {
  TempDir tmp;
  const std::string path = tmp / "kavro.prom";
  std::ofstream(path) << "old";
  // A umask of 077 would strip read access for group and others from a newly created file, so the
  // 0644 expected below shows that the mode does not depend on the caller's umask. The old mask is
  // put back before the first assertion, which could leave the test early.
  const mode_t before = ::umask(077);
  const Status written = writeFileAtomically(path, "new text\n");
  ::umask(before);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(testing::readFile(path), "new text\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"kavro.prom"});
}

TEST(WriteFileAtomically, FailureNamesThePathAndLeavesNothingBehind) {
  TempDir tmp;
  const Status missing = writeFileAtomically(tmp / "none/kavro.prom", "x");
  ASSERT_FALSE(missing.has_value());
  // The temporary file is a hidden sibling of the target, so the rename stays within one
  // directory. Its name goes on after the last dot, hence the comparison of the beginning only.
  EXPECT_EQ(missing.error().message().rfind("create " + tmp / "none/.kavro.prom.", 0), 0u) << missing.error().message();
  EXPECT_NE(missing.error().message().find(": no such file or directory"), std::string::npos);
  // A directory in the target's place: the temporary file is written, the rename fails and the file is removed.
  fs::create_directories(tmp / "d/kavro.prom/inner");
  // A plain file cannot be renamed over a directory, which makes the last step fail after the
  // earlier ones have worked.
  const Status rename = writeFileAtomically(tmp / "d/kavro.prom", "x");
  ASSERT_FALSE(rename.has_value());
  EXPECT_EQ(rename.error().message().rfind("rename ", 0), 0u) << rename.error().message();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp / "d")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"kavro.prom"});
}

TEST(Monitor, MetricsFileProblemIsSaidOnceUntilItIsMended) {
  TempDir tmp;
  std::FILE* err = std::tmpfile();
  const std::string path = tmp / "metrics/kavro.prom";
  Monitor monitor("w1", path, err);
  // The metrics directory does not exist yet, so the writes made here and at the end of the cycle
  // both fail, yet only one line may be said.
  monitor.registered();
  monitor.cycleEnded(ok(), told("idle"), 1ms);
  const std::string said = testing::readStream(err);
  EXPECT_EQ(said.rfind("metrics: create " + tmp / "metrics/.kavro.prom.", 0), 0u) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

  fs::create_directories(tmp / "metrics");
  monitor.cycleEnded(ok(), told("synced", "abc", "abc"), 1ms);
  // readStream gives the whole stream from its start, so equal text means nothing was added.
  EXPECT_EQ(testing::readStream(err), said) << "a write that works says nothing";
  EXPECT_NE(testing::readFile(path).find("kavro_git_cycles_total{worker_id=\"w1\",outcome=\"synced\"} 1\n"),
            std::string::npos);
  fs::remove_all(tmp / "metrics");
  // The successful write in between re-arms the message: two more failures add one line, making
  // two in total.
  monitor.cycleEnded(ok(), told("idle"), 1ms);
  monitor.cycleEnded(ok(), told("idle"), 1ms);
  const std::string again = testing::readStream(err);
  EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 2) << "broken again after working: said once more";
  std::fclose(err);
}

TEST(Monitor, OutcomeIsWhatTheServiceLastAccepted) {
  TempDir tmp;
  std::FILE* err = std::tmpfile();
  Monitor monitor("w1", tmp / "kavro.prom", err);
  const Error down(ErrorKind::Unavailable, "down");
  monitor.cycleEnded(fail(down), sync::CycleReport{}, 1ms);
  // The cycle failed, but "syncing" was the last state delivered, so it counts under that outcome.
  // With nothing delivered, the first cycle counts as "error". The streak follows the result
  // instead, so all three calls add to it.
  sync::CycleReport syncingOnly = told("syncing", "a", "b");
  monitor.cycleEnded(fail(down), syncingOnly, 1ms);
  monitor.cycleEnded(fail(Error(ErrorKind::ExitStatus, "git")), told("failed", "a", "b"), 1ms);
  const std::string text = testing::readFile(tmp / "kavro.prom");
  for (const auto& [outcome, n] : std::vector<std::pair<std::string, std::string>>{
           {"error", "1"}, {"syncing", "1"}, {"failed", "1"}, {"synced", "0"}}) {
    EXPECT_EQ(sample(text, "kavro_git_cycles_total{worker_id=\"w1\",outcome=\"" + outcome + "\"}"), n) << outcome;
  }
  EXPECT_EQ(sample(text, "kavro_git_consecutive_failures{worker_id=\"w1\"}"), "3");
  EXPECT_EQ(testing::readStream(err), "");
  std::fclose(err);
}

TEST(Monitor, IdleIsTheServicesLastWordAndAStopSaysDown) {
  TempDir tmp;
  std::FILE* err = std::tmpfile();
  Monitor monitor("w1", tmp / "kavro.prom", err);
  const std::string idle = R"(kavro_git_idle{worker_id="w1"})";
  const std::string up = R"(kavro_git_up{worker_id="w1"})";
  monitor.registered();
  EXPECT_EQ(sample(testing::readFile(tmp / "kavro.prom"), idle), "0");
  // (what the cycle delivered, the gauge after it)
  for (const auto& [delivered, want] : std::vector<std::pair<std::string, std::string>>{
           {"idle", "1"}, {"", "1"}, {"syncing", "0"}, {"idle", "1"}, {"failed", "0"}, {"idle", "1"}, {"synced", "0"}}) {
    monitor.cycleEnded(ok(), told(delivered, "", ""), 1ms);
    EXPECT_EQ(sample(testing::readFile(tmp / "kavro.prom"), idle), want) << "after " << delivered;
  }
  EXPECT_EQ(sample(testing::readFile(tmp / "kavro.prom"), up), "1");
  // Stopping rewrites the file, so the last text left on disk says the worker is down.
  monitor.stopping();
  EXPECT_EQ(sample(testing::readFile(tmp / "kavro.prom"), up), "0");
  EXPECT_EQ(testing::readStream(err), "");
  std::fclose(err);
}

TEST(Monitor, NoticesAreOneLineAndCountedSyncStartsAreAnnounced) {
  TempDir tmp;
  testing::NotifySocket manager(tmp / "notify");
  ASSERT_TRUE(manager.bound());
  ScopedEnv socket("NOTIFY_SOCKET", (tmp / "notify").c_str());
  std::FILE* err = std::tmpfile();
  Monitor monitor("w1", tmp / "kavro.prom", err);
  // The text carries a line break and a terminal escape. Both must be written as visible escapes,
  // or the part after the break would look like a log line of its own.
  monitor.notice("housekeeping", "git maintenance run --auto: fatal: x\nsync failed: forged\x1b[2J: exit status 128");
  monitor.notice("housekeeping", "again");
  EXPECT_EQ(testing::readStream(err),
            "housekeeping: git maintenance run --auto: fatal: x\\nsync failed: forged\\x1b[2J: exit status 128\n"
            "housekeeping: again\n");
  // Ending a cycle writes the metrics file, where both notices must have been counted.
  monitor.cycleEnded(ok(), told("synced", "a", "a"), 1ms);
  EXPECT_EQ(sample(testing::readFile(tmp / "kavro.prom"), R"(kavro_git_warnings_total{worker_id="w1",kind="housekeeping"})"),
            "2");
  (void)manager.drain();
  // The socket was emptied just before, so the messages of the finished cycle cannot mix with this
  // one.
  monitor.syncStarted("0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(manager.drain(), std::vector<std::string>{"STATUS=syncing 0123456"});
  monitor.stopping();
  // Both assignments travel in a single message, separated by a line break.
  EXPECT_EQ(manager.drain(), std::vector<std::string>{"STOPPING=1\nSTATUS=stopping"});
  std::fclose(err);
}

TEST(Monitor, WatchdogPingsAreSpacedAndAskedForAtAQuarterPeriod) {
  TempDir tmp;
  testing::NotifySocket manager(tmp / "notify");
  ASSERT_TRUE(manager.bound());
  ScopedEnv socket("NOTIFY_SOCKET", (tmp / "notify").c_str());
  // A period long enough that the test's own steps, on a loaded machine,
  // stay well inside the spacing of two pings (an eighth: 500 ms).
  ScopedEnv usec("WATCHDOG_USEC", "4000000");
  ScopedEnv pid("WATCHDOG_PID", std::to_string(::getpid()).c_str());
  Monitor monitor("w1", "", stderr);
  // WATCHDOG_USEC is in microseconds: 4000000 is 4 s, and a quarter of that is 1 s.
  EXPECT_EQ(monitor.aliveEvery(), 1s);
  monitor.registered();
  EXPECT_EQ(manager.drain(), std::vector<std::string>{"READY=1\nSTATUS=registered; first cycle running"});
  // Readiness starts the spacing, so a hundred calls well within 500 ms of it send nothing.
  for (int i = 0; i < 100; ++i) monitor.alive();
  EXPECT_EQ(manager.drain(), std::vector<std::string>{}) << "a ping right after readiness is not needed";
  // Just over the 500 ms spacing: the first of the next hundred calls may ping, and the rest fall
  // inside the new gap.
  std::this_thread::sleep_for(550ms);
  for (int i = 0; i < 100; ++i) monitor.alive();
  EXPECT_EQ(manager.drain(), std::vector<std::string>{"WATCHDOG=1"});

  // Another process's watchdog (WATCHDOG_PID names someone else) is not this one's.
  ScopedEnv otherPid("WATCHDOG_PID", "1");
  // The period is still set, but the pid does not match, so the interval is zero, meaning no pings
  // are asked for.
  Monitor other("w1", "", stderr);
  EXPECT_EQ(other.aliveEvery(), 0ns);
}

}  // namespace
}  // namespace kavro::cmd
