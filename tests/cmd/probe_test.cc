/*
 * Tests the status file through which a worker tells an outside check whether it is ready and
 * live. The first tests cover the plain functions: the text form, the verdict on a parsed status,
 * the allowance, the refresh setting and runCheck, which turns a verdict into one line and an exit
 * code. They use the fixed time kT0, so ages are exact. The later ones drive a Monitor through
 * cycles and events and read its file back with the parser tested above. Monitor's error stream
 * goes to a temporary file, so that an unexpected complaint fails the test.
 */
#include "cmd/kavro-git/probe.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/text.h"
#include "cmd/kavro-git/monitor.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kavro::cmd {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::ScopedEnv;
using testing::TempDir;

// A whole number of seconds, because the file keeps `updated` in seconds: a time with a fraction
// would not compare equal after the round trip.
const system_clock::time_point kT0 = system_clock::time_point(1765862400s);

TEST(ProbeStatus, RoundTripsAndRefusesWhatItCannotRead) {
  const ProbeStatus status{kT0, 3990s, true, "0123456789abcdef0123456789abcdef01234567", "synced"};
  const std::string text = renderProbeStatus(status);
  // Pins the key order and the spelling of values: times as bare seconds, the flag as yes or no,
  // and a newline after the last line too.
  EXPECT_EQ(text, "updated=1765862400\nlive_for=3990\nsynced=yes\ncommit=0123456789abcdef0123456789abcdef01234567\n"
                  "state=synced\n");
  auto back = parseProbeStatus(text);
  // Stops the test when the parse fails, since the lines below dereference the result.
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->updated, kT0);
  EXPECT_EQ(back->liveFor, 3990s);
  EXPECT_TRUE(back->synced);
  EXPECT_EQ(back->commit, status.commit);
  EXPECT_EQ(back->state, "synced");
  // This text also lacks commit and state and still parses, while a text without synced is refused
  // as incomplete in the table below.
  EXPECT_TRUE(parseProbeStatus("later=1\nupdated=5\nlive_for=0\nsynced=no\n")) << "unknown keys are skipped";

  // A bad line is reported ahead of missing keys: "updated=5\ngarbage\n" lacks live_for and synced
  // as well, yet the error names the garbage line. Numbers must be digits to the end, so "5s" and
  // an empty value are refused, and so is a minus sign.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "status file: incomplete"},
      {"updated=5\nlive_for=10\n", "status file: incomplete"},
      {"updated=5\nlive_for=10\nsynced=maybe\n", "status file: bad synced \"maybe\""},
      {"updated=-5\nlive_for=10\nsynced=no\n", "status file: bad updated \"-5\""},
      {"updated=5s\nlive_for=10\nsynced=no\n", "status file: bad updated \"5s\""},
      {"updated=5\nlive_for=\nsynced=no\n", "status file: bad live_for \"\""},
      {"updated=5\ngarbage\n", "status file: line without '=': \"garbage\""},
      // A file cut short mid-line (it never is: it is replaced whole) must not pass.
      {"updated=5\nlive_for=10\nsynced=y", "status file: bad synced \"y\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseProbeStatus(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

// The two checks read different fields of one status. "ready" goes by synced and ignores the age
// (10h old against 60s allowed still passes), with state choosing the wording of the refusal.
// "live" compares the age with liveFor and ignores synced.
TEST(CheckProbe, ReadyIsSyncedLiveIsRecentProgress) {
  struct Case {
    std::string kind;
    bool synced;
    std::chrono::seconds liveFor;
    system_clock::duration since;  // from `updated` to the check
    std::string error;             // empty: passes
    // Rows that leave this out get "failed", which the message quotes as the last state; an empty
    // state is quoted as "none".
    std::string state = "failed";
  } cases[] = {
      {"ready", true, 60s, 10h, ""},
      {"ready", false, 60s, 0s, "checkout not at the desired commit (last state: failed)"},
      {"ready", false, 60s, 0s, "checkout being moved to the desired commit (last state: syncing)", "syncing"},
      {"ready", false, 60s, 0s, "post-sync command running for the desired commit (last state: post-sync)",
       "post-sync"},
      {"ready", false, 60s, 0s, "checkout not at the desired commit (last state: none)", ""},
      // Failing cycles still end: a wrong URL keeps the worker live.
      {"live", false, 60s, 59s, ""},
      {"live", false, 60s, 60s, ""},
      {"live", true, 60s, 61s, "no progress for 1m1s (allowed 1m0s)"},
      {"live", true, 0s, 1000h, ""},  // no git ceiling: no bound
      {"live", true, 60s, -1h, ""},   // the clock was set back
      {"started", true, 60s, 0s, "unknown check \"started\": ready or live"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.since.count()));
    const ProbeStatus status{kT0, c.liveFor, c.synced, "abc", c.state};
    // The live limit is inclusive: with 60s allowed, an age of 60s passes and 61s fails, printed
    // as 1m1s. An `updated` that lies in the future, as with since = -1h, counts as recent.
    const Status got = checkProbe(c.kind, status, kT0 + c.since);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// The allowance depends on the refresh period alone: no git ceiling, poll
// interval or post-sync limit enters it.
TEST(LiveAllowance, EightRefreshPeriodsInWholeSeconds) {
  // Eight times the 15 s that the next test expects when the variable is unset.
  EXPECT_EQ(liveAllowance(kStatusRefresh), 120s);
  EXPECT_EQ(liveAllowance(500ms), 4s);
  // 8 x 300 ms is 2.4 s, and cutting that to 2 s would allow less than eight periods.
  EXPECT_EQ(liveAllowance(300ms), 3s) << "rounded up";
  EXPECT_EQ(liveAllowance(1h), 8h);
}

// Unset and empty both give 15s, and blanks around a value are trimmed. Both ends of the range
// belong to it: 250ms and 1h are accepted, 249ms and 1h1s refused.
TEST(StatusRefresh, FromTheEnvironmentWithinItsRange) {
  struct Case {
    std::optional<std::string> value;
    // Zero can serve as the mark for a refusal because it lies below the 250ms minimum, so no
    // accepted value can equal it.
    std::chrono::nanoseconds want;  // zero: refused
  } cases[] = {
      {std::nullopt, 15s}, {"", 15s}, {" 2s ", 2s}, {"250ms", 250ms}, {"1h", 1h},
      {"soon", 0s},        {"0", 0s}, {"-1s", 0s},  {"249ms", 0s},    {"1h1s", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env("KAVRO_STATUS_REFRESH", c.value ? c.value->c_str() : nullptr);
    const auto got = statusRefreshFromEnvironment();
    if (c.want > 0s) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      // Dereferencing c.value relies on the refused rows having one: the unset row wants 15s and
      // takes the branch above. The message quotes the value after trimming.
      EXPECT_EQ(got.error().message(), "invalid value " + quote(trim(*c.value)) +
                                           " for KAVRO_STATUS_REFRESH: not a duration from 250ms to 1h");
    }
  }
}

// The exit code separates three outcomes: 0 for a check that passes, 1 for one that fails or a
// file that cannot be used, 2 for a wrong call, meaning an unknown check name or no
// KAVRO_STATUS_FILE.
TEST(RunCheck, ReadsTheNamedFileAndSaysOneLine) {
  TempDir tmp;
  const std::string file = tmp / "status";
  // The stream is a temporary, so the text is flushed and the file closed at the end of this
  // statement, before runCheck opens it.
  std::ofstream(file) << renderProbeStatus({kT0, 100s, true, "abc", "synced"});
  // Read only as far as the worker's file can go: a growing file is not read to its end.
  const std::string large = tmp / "large";
  // The status lines come first and are complete, so a reader that cut the file at the limit and
  // parsed the rest would answer "ready". With 5004 bytes of padding the file passes the 4096 byte
  // limit and must be refused instead.
  std::ofstream(large) << renderProbeStatus({kT0, 100s, true, "abc", "synced"}) << "pad=" << std::string(5000, 'x');
  struct Case {
    std::optional<std::string> path;
    std::string kind;
    system_clock::duration since;
    int code;
    std::string out;
  } cases[] = {
      {file, "ready", 0s, 0, "ready at abc\n"},
      {file, "live", 100s, 0, "live at abc\n"},
      {file, "live", 101s, 1, "not live: no progress for 1m41s (allowed 1m40s)\n"},
      {file, "start", 0s, 2, "unknown check \"start\": ready or live\n"},
      {std::nullopt, "ready", 0s, 2, "KAVRO_STATUS_FILE is not set\n"},
      {tmp / "none", "live", 0s, 1, "cannot read " + (tmp / "none") + ": No such file or directory\n"},
      {large, "ready", 0s, 1, large + ": status file: larger than 4096 bytes\n"},
      {tmp.path(), "ready", 0s, 1, tmp.path() + ": not a regular file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    ScopedEnv env("KAVRO_STATUS_FILE", c.path ? c.path->c_str() : nullptr);
    // A new stream for each row, so the comparison below sees the output of one call.
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(runCheck(c.kind, kT0 + c.since, out), c.code);
    EXPECT_EQ(testing::readStream(out), c.out);
    std::fclose(out);
  }
}

// Builds the report of a cycle whose last word reached the service. An empty `current` means that
// the cycle attempted nothing, as in told("idle", ""). `desired` is fixed at "d" and so differs
// from "c1" and "c2": where those rows become ready, the delivered "synced" decides and not a
// comparison of ids.
sync::CycleReport told(std::string delivered, std::string current) {
  return {.delivered = std::move(delivered), .attempted = !current.empty(), .current = std::move(current),
          .desired = "d", .postSyncPending = false};
}

// The worker's side: a file at start that says nothing is synced (one left
// by an earlier run may say it is), then one after every cycle.
TEST(Monitor, StatusFileFollowsTheCyclesAndAStop) {
  TempDir tmp;
  const std::string file = tmp / "status";
  // A leftover that claims to be synced at "old". If keepStatusFile did not replace it at once,
  // the first read below would find that claim.
  std::ofstream(file) << renderProbeStatus({kT0, 100s, true, "old", "synced"});
  std::FILE* err = std::tmpfile();
  Monitor monitor("w1", "", err);
  const auto before = system_clock::now();
  monitor.keepStatusFile(file, 500s);
  // Uses EXPECT because a fatal gtest assertion cannot be used in a function that returns a value.
  // On a failed parse it returns an empty status, so the test goes on to its comparisons.
  auto read = [&] {
    auto status = parseProbeStatus(testing::readFile(file));
    EXPECT_TRUE(status) << testing::readFile(file);
    return status ? *status : ProbeStatus{};
  };
  ProbeStatus s = read();
  EXPECT_FALSE(s.synced);
  EXPECT_EQ(s.state, "starting");
  // The monitor derives the allowance from the refresh period it was given: 8 x 500 s = 4000 s.
  EXPECT_EQ(s.liveFor, 4000s);
  // The earlier time is floored because the file drops fractions: a status written at 10.7 s reads
  // back as 10 s, which is less than an unrounded 10.2 s.
  EXPECT_GE(s.updated, std::chrono::floor<std::chrono::seconds>(before));
  const Error down(ErrorKind::Unavailable, "down");
  // The rows run in order on one monitor, so each expectation rests on what the rows before it
  // left behind. Adding or moving a row can change the ones after it.
  struct Step {
    Status result;
    sync::CycleReport told;
    bool synced;
    std::string commit, state;
  } steps[] = {
      {fail(down), sync::CycleReport{}, false, "", "error"},
      {ok(), told("synced", "c1"), true, "c1", "synced"},
      // The service unreachable: the checkout has not moved, nor readiness.
      {fail(down), sync::CycleReport{}, true, "c1", "synced"},
      {fail(Error(ErrorKind::ExitStatus, "git")), told("failed", "c1"), false, "c1", "failed"},
      {ok(), told("idle", ""), false, "c1", "idle"},
      {ok(), told("synced", "c2"), true, "c2", "synced"},
      // The service names a new commit and refuses the reports that say the
      // checkout is not there: the checkout is known to be elsewhere.
      {fail(Error(ErrorKind::ExitStatus, "HTTP 403: forbidden")),
       sync::CycleReport{.delivered = "", .attempted = true, .current = "c2", .desired = "d3"}, false, "c2", "error"},
      {ok(), told("synced", "d"), true, "d", "synced"},
      // Its "synced" refused, the checkout at the desired commit all the same: readiness stays.
      {fail(Error(ErrorKind::ExitStatus, "HTTP 500: busy")),
       sync::CycleReport{.delivered = "", .attempted = true, .current = "d", .desired = "d"}, true, "d", "synced"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.state);
    // Without the old file, the read below can find just what this step wrote. The third row
    // expects the same values as the second, and still the file must be written again.
    std::filesystem::remove(file);
    // A failed result does not decide readiness by itself. With an empty report, `down` leaves
    // synced, commit and state as they were; told("failed", "c1") withdraws readiness. An idle
    // cycle keeps the commit but does not bring readiness back.
    monitor.cycleEnded(step.result, step.told, 1ms);
    s = read();
    EXPECT_EQ(s.synced, step.synced);
    EXPECT_EQ(s.commit, step.commit);
    EXPECT_EQ(s.state, step.state);
  }
  // The last step left the worker synced at "d", so this shows that stopping() withdraws readiness
  // itself and writes the file without waiting for another cycle.
  monitor.stopping();
  s = read();
  EXPECT_FALSE(s.synced);
  EXPECT_EQ(s.state, "stopping");
  EXPECT_EQ(testing::readStream(err), "");
  std::fclose(err);
}

// Readiness over a refused report compares the ids as the sync cycle does:
// as commits, whatever the letter case the service writes them in, and a
// shortened id is not the commit it may abbreviate.
TEST(Monitor, ReadinessComparesIdsAsCommits) {
  // The first three are the same 40 digits in different letter case; `other` differs from them in
  // its first digit alone.
  const std::string lower = "4f3c2a1b0e9d8c7b6a5f4e3d2c1b0a9f8e7d6c5b";
  const std::string upper = "4F3C2A1B0E9D8C7B6A5F4E3D2C1B0A9F8E7D6C5B";
  const std::string mixed = "4f3C2a1B0e9D8c7B6a5F4e3D2c1B0a9F8e7D6c5B";
  const std::string other = "5f3c2a1b0e9d8c7b6a5f4e3d2c1b0a9f8e7d6c5b";
  struct Case {
    std::string current, desired;
    bool ready;
  } cases[] = {
      {lower, lower, true},  {lower, upper, true},  {upper, lower, true},         {mixed, upper, true},
      {lower, mixed, true},  {lower, other, false}, {upper, other, false},        {"", upper, false},
      {lower, lower.substr(0, 7), false},           {upper.substr(0, 12), lower, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current + " against " + c.desired);
    TempDir tmp;
    const std::string file = tmp / "status";
    std::FILE* err = std::tmpfile();
    Monitor monitor("w1", "", err);
    monitor.keepStatusFile(file, 500s);
    // The delivered "synced" comes first, so that the refused report after it has readiness to
    // keep or to withdraw.
    monitor.cycleEnded(ok(), told("synced", c.current), 1ms);
    // An empty `delivered` says that no report got through, which leaves the comparison of current
    // with desired to decide. An empty current matches nothing, and 7 digits of the same id do not
    // match the full 40.
    monitor.cycleEnded(fail(Error(ErrorKind::ExitStatus, "HTTP 500: busy")),
                       sync::CycleReport{.delivered = "", .attempted = true, .current = c.current, .desired = c.desired},
                       1ms);
    auto status = parseProbeStatus(testing::readFile(file));
    ASSERT_TRUE(status) << testing::readFile(file);
    const Status ready = checkProbe("ready", *status, system_clock::now());
    EXPECT_EQ(ready.has_value(), c.ready) << (ready ? std::string("ready") : ready.error().message());
    // The state goes with the verdict: it stays "synced" where the ids match and becomes "error"
    // where they do not.
    EXPECT_EQ(status->state, c.ready ? "synced" : "error");
    EXPECT_EQ(testing::readStream(err), "");
    std::fclose(err);
  }
}

// Readiness goes the moment a cycle begins to move the checkout or a
// post-sync command starts, each written at once, and comes back only with
// the service's "synced"; a run left pending keeps it away whatever the
// cycle's last word.
TEST(Monitor, ReadinessGoesWhenASyncOrAPostSyncCommandStarts) {
  TempDir tmp;
  const std::string file = tmp / "status";
  std::FILE* err = std::tmpfile();
  Monitor monitor("w1", "", err);
  monitor.keepStatusFile(file, 500s);
  auto read = [&] {
    auto status = parseProbeStatus(testing::readFile(file));
    EXPECT_TRUE(status) << testing::readFile(file);
    return status ? *status : ProbeStatus{};
  };
  const Error down(ErrorKind::Unavailable, "down");
  struct Step {
    std::string name;
    // Stored while the table is built and called in the loop, so the order of the rows is the
    // order of the events.
    std::function<void()> event;
    bool synced;
    std::string commit, state;
  } steps[] = {
      {"synced at c1", [&] { monitor.cycleEnded(ok(), told("synced", "c1"), 1ms); }, true, "c1", "synced"},
      {"a sync starts", [&] { monitor.syncStarted("c2"); }, false, "c1", "syncing"},
      {"the service heard \"syncing\" and no more",
       [&] { monitor.cycleEnded(fail(down), told("syncing", "c2"), 1ms); }, false, "c2", "syncing"},
      {"a sync towards c2 again", [&] { monitor.syncStarted("c2"); }, false, "c2", "syncing"},
      {"its post-sync command starts", [&] { monitor.postSyncStarted("c2"); }, false, "c2", "post-sync"},
      {"and ends, the report not delivered",
       [&] {
         // Current equals desired here, yet readiness does not return. Equal ids keep a readiness
         // that was still there, as in the tests above; once syncStarted or postSyncStarted has
         // taken it away, they do not restore it. The state stays "post-sync" as well, since the
         // service heard nothing newer.
         monitor.postSyncEnded(observe::GitResult::Ok);
         monitor.cycleEnded(fail(down), sync::CycleReport{.delivered = "", .attempted = true, .current = "c2",
                                                          .desired = "c2"},
                            1ms);
       },
       false, "c2", "post-sync"},
      {"synced", [&] { monitor.cycleEnded(ok(), told("synced", "c2"), 1ms); }, true, "c2", "synced"},
      {"a retried command fails", [&] {
         // The checkout is already at c2, but the failed run leaves postSyncPending set. The next
         // row then sends an empty report with the flag still set, and neither synced nor the
         // state "failed" changes.
         monitor.postSyncStarted("c2");
         monitor.postSyncEnded(observe::GitResult::Failed);
         monitor.cycleEnded(fail(down), sync::CycleReport{.delivered = "failed", .attempted = true, .current = "c2",
                                                          .desired = "c2", .postSyncPending = true}, 1ms);
       }, false, "c2", "failed"},
      {"a run pending, the service unreachable",
       [&] { monitor.cycleEnded(fail(down), sync::CycleReport{.postSyncPending = true}, 1ms); }, false, "c2",
       "failed"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Removing the file first proves that the event itself wrote it. For syncStarted and
    // postSyncStarted this matters most, as no cycle end follows within the same step to write it
    // for them.
    std::filesystem::remove(file);
    step.event();
    const ProbeStatus s = read();
    EXPECT_EQ(s.synced, step.synced);
    EXPECT_EQ(s.commit, step.commit);
    EXPECT_EQ(s.state, step.state);
  }
  EXPECT_EQ(testing::readStream(err), "");
  std::fclose(err);
}

// The status's time follows alive(), the watchdog's signs of life, once a
// refresh period at the most; the waits are asked to wake every half period
// (or a quarter of the watchdog's, when that is shorter).
TEST(Monitor, SignsOfLifeRefreshTheStatusOncePerPeriod) {
  TempDir tmp;
  const std::string file = tmp / "status";
  std::FILE* err = std::tmpfile();
  {
    Monitor monitor("w1", "", err);
    EXPECT_EQ(monitor.aliveEvery(), 0ns) << "no file, no watchdog: no need to wake";
    monitor.keepStatusFile(file, 1h);
    EXPECT_EQ(monitor.aliveEvery(), 30min);
    // keepStatusFile has just written the file; with it gone, any further write would show. The
    // 100 calls below fall well within the hour, so none of them may write.
    std::filesystem::remove(file);
    for (int i = 0; i < 100; ++i) monitor.alive();
    EXPECT_FALSE(std::filesystem::exists(file)) << "written again within its period";
  }
  {
    Monitor monitor("w1", "", err);
    monitor.keepStatusFile(file, 250ms);
    EXPECT_EQ(monitor.aliveEvery(), 125ms);
    // Puts an old time into the file, so that a refresh is visible. The allowance of 2s is what
    // the monitor writes for this period: 8 x 250 ms.
    std::ofstream(file, std::ios::trunc) << renderProbeStatus({kT0, 2s, false, "", "starting"});
    // Just past the 250ms period, so the single alive() that follows is due to write.
    std::this_thread::sleep_for(260ms);
    monitor.alive();
    auto status = parseProbeStatus(testing::readFile(file));
    ASSERT_TRUE(status) << testing::readFile(file);
    EXPECT_GT(status->updated, kT0 + 1h) << "the time refreshed";
    EXPECT_EQ(status->liveFor, 2s);
    EXPECT_EQ(status->state, "starting");
  }
  {
    TempDir notify;
    // No socket exists at this path, and the error stream must still be empty at the end.
    ScopedEnv socket("NOTIFY_SOCKET", (notify / "none").c_str());
    // Given in microseconds: 800 ms, a quarter of which is the 200 ms expected before a status
    // file is kept.
    ScopedEnv usec("WATCHDOG_USEC", "800000");
    // The watchdog settings apply to the process named here, so the test has to name itself.
    ScopedEnv pid("WATCHDOG_PID", std::to_string(::getpid()).c_str());
    Monitor monitor("w1", "", err);
    EXPECT_EQ(monitor.aliveEvery(), 200ms);
    monitor.keepStatusFile(file, 300ms);
    // The shorter wait wins: half of 300 ms is 150 ms, below the watchdog's 200 ms. With the
    // period of 1 s set next, half is 500 ms and the watchdog's 200 ms decides again.
    EXPECT_EQ(monitor.aliveEvery(), 150ms);
    monitor.keepStatusFile(file, 1s);
    EXPECT_EQ(monitor.aliveEvery(), 200ms);
  }
  EXPECT_EQ(testing::readStream(err), "");
  std::fclose(err);
}

TEST(Monitor, StatusFileProblemIsSaidOnce) {
  TempDir tmp;
  std::FILE* err = std::tmpfile();
  Monitor monitor("w1", "", err);
  // The directory does not exist, so this write fails, and so does the one after the cycle below.
  // One line must cover both.
  monitor.keepStatusFile(tmp / "missing/status", 15s);
  monitor.cycleEnded(ok(), told("synced", "c1"), 1ms);
  const std::string said = testing::readStream(err);
  // rfind with position 0 tests for a prefix; the rest of the temporary file's name and the reason
  // are left open. The prefix also shows that the file is first created under a dotted name in the
  // target's own directory.
  EXPECT_EQ(said.rfind("status file: create " + (tmp / "missing") + "/.status.", 0), 0u) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  std::fclose(err);
}

}  // namespace
}  // namespace kavro::cmd
