// The probes' view of the built worker while it works: readiness only over a
// tree complete at the commit the service names, liveness while the worker
// lives, however long a command it waits for runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kavro-git/probe.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_e2e.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::Clock;
using testing::eventually;
using testing::readFile;
using Env = std::map<std::string, std::optional<std::string>>;

class ProbesE2E : public testing::WorkerE2E {
 public:
  void SetUp() override {
    WorkerE2E::SetUp();
    state = tmp / "desired.json";
    status = tmp / "kavro.status";
  }

  void desire(const std::string& sha) {
    testing::writeDesired(state, "file://" + origin->bare(), sha);
    if (!service) url = startService({"--state", state});
  }

  std::unique_ptr<BackgroundProcess> startWorker(const std::string& poll, Env extra = {}) {
    extra.emplace("KAVRO_STATUS_FILE", status);
    return std::make_unique<BackgroundProcess>(
        std::vector<std::string>{testing::kWorker, "--server", url, "--poll-interval", poll},
        workerEnv(std::move(extra)), tmp / "worker.out", tmp / "worker.err");
  }

  // `kavro-git --check <kind>` as the probe runs it: its exit code and line.
  struct Probe {
    int code;
    std::string out;
  };
  Probe check(const std::string& kind) {
    const auto r = testing::runProcess({testing::kWorker, "--check", kind},
                                       testing::environWith({{"KAVRO_STATUS_FILE", status}}));
    return {r.exitCode, r.out};
  }
  bool readyAt(const std::string& sha) {
    const Probe p = check("ready");
    return p.code == 0 && p.out == "ready at " + sha + "\n";
  }

  // The status's time, as the probe reads it.
  std::chrono::system_clock::time_point updated() {
    const auto parsed = cmd::parseProbeStatus(readFile(status));
    return parsed ? parsed->updated : std::chrono::system_clock::time_point{};
  }

  bool logHas(const std::string& line) {
    for (const auto& l : logLines()) {
      if (l == line) return true;
    }
    return false;
  }

  // A post-sync command that notes each run's commit in the event log, then
  // waits for the file gate-<commit> (a minute at most).
  std::string gatedCommand() {
    const std::string command = tmp / "post-sync";
    std::ofstream(command) << "#!/bin/sh\n"
                           << strays.exportLine() << "\n"
                           << "echo \"post-sync $KAVRO_SHA\" >> " << log() << "\n"
                           << "i=0; while [ ! -e " << tmp.path() << "/gate-$KAVRO_SHA ] && [ $i -lt 600 ]; do "
                           << "sleep 0.1; i=$((i+1)); done\n";
    fs::permissions(command, fs::perms::owner_all);
    return command;
  }
  void open(const std::string& sha) { std::ofstream(tmp / ("gate-" + sha)); }

  testing::StrayProcesses strays;
  std::string state, status, url;
};

// While a cycle moves the checkout (here its fetch hangs until the test lets
// it go) the tree on disk is not the commit the service names: readiness
// fails from the "syncing" report until "synced", and never passes at the
// old commit in between. A steady worker polling a checkout already in place
// stays ready through every poll.
TEST_F(ProbesE2E, ReadinessFailsWhileTheCheckoutMovesAndHoldsThroughSteadyPolls) {
  const std::string a = origin->head();
  desire(a);
  // The git in front of the real one holds every fetch until the gate opens.
  const std::string gate = tmp / "fetch-gate";
  std::ofstream(tmp / "bin/git", std::ios::trunc)
      << "#!/bin/sh\nprintf 'git %s\\n' \"$*\" >> " << log() << "\n"
      << "if [ \"$1\" = fetch ]; then i=0; while [ ! -e " << gate << " ] && [ $i -lt 600 ]; do sleep 0.1; "
      << "i=$((i+1)); done; fi\nexec /usr/bin/git \"$@\"\n";
  auto worker = startWorker("100ms");
  ASSERT_TRUE(eventually([&] { return readyAt(a); }, 30s)) << check("ready").out << readFile(tmp / "worker.err");

  // Steady polls: ten cycles or more, each probe passes at A.
  const auto steadySince = events().size();
  const auto steadyUntil = Clock::now() + 30s;
  int probes = 0;
  while ((events(steadySince).size() < 30 || probes < 20) && Clock::now() < steadyUntil) {
    const Probe p = check("ready");
    ASSERT_EQ(p.code, 0) << p.out;
    ASSERT_EQ(p.out, "ready at " + a + "\n");
    ++probes;
  }
  ASSERT_GE(events(steadySince).size(), 30u) << "the worker polled";

  const std::string b = origin->commit("second");
  desire(b);
  ASSERT_TRUE(eventually([&] { return logHas("git fetch --prune origin"); }, 30s)) << readFile(log());
  for (int i = 0; i < 5; ++i) {
    const Probe p = check("ready");
    EXPECT_EQ(p.code, 1) << p.out;
    EXPECT_EQ(p.out, "not ready: checkout being moved to the desired commit (last state: syncing)\n");
    std::this_thread::sleep_for(100ms);
  }
  // Let the fetch go: readiness comes back at B, never at A on the way.
  std::ofstream{gate};
  std::vector<std::string> seen;
  ASSERT_TRUE(eventually([&] {
    const Probe p = check("ready");
    if (seen.empty() || seen.back() != p.out) seen.push_back(p.out);
    return p.code == 0;
  }, 30s)) << readFile(tmp / "worker.err");
  for (const auto& said : seen) EXPECT_NE(said, "ready at " + a + "\n");
  EXPECT_EQ(seen.back(), "ready at " + b + "\n");
}

// The post-sync command of a new commit runs after the checkout: what it
// makes of the tree (a build, a reload) is not there until it has
// succeeded, so readiness fails while it runs, at the first clone and at a move.
TEST_F(ProbesE2E, ReadinessFailsWhileThePostSyncCommandOfANewCommitRuns) {
  const std::string a = origin->head();
  desire(a);
  auto worker = startWorker("100ms", {{"KAVRO_POST_SYNC_COMMAND", gatedCommand()}});
  const std::string running = "not ready: post-sync command running for the desired commit (last state: post-sync)\n";
  ASSERT_TRUE(eventually([&] { return logHas("post-sync " + a); }, 30s)) << readFile(tmp / "worker.err");
  EXPECT_EQ(check("ready").out, running);
  open(a);
  ASSERT_TRUE(eventually([&] { return readyAt(a); }, 30s)) << check("ready").out;

  const std::string b = origin->commit("second");
  desire(b);
  ASSERT_TRUE(eventually([&] { return logHas("post-sync " + b); }, 30s)) << readFile(tmp / "worker.err");
  for (int i = 0; i < 5; ++i) {
    const Probe p = check("ready");
    EXPECT_EQ(p.code, 1) << p.out;
    EXPECT_EQ(p.out, running);
    std::this_thread::sleep_for(100ms);
  }
  open(b);
  ASSERT_TRUE(eventually([&] { return readyAt(b); }, 30s)) << check("ready").out;
}

// Liveness hears the worker's signs of life, not the end of a cycle: under a
// post-sync command that runs far past the allowance, and through a poll
// wait longer than it, the worker stays live; stopped (SIGSTOP: alive, but
// making no progress, as a wedged one), it goes not live once the allowance
// has passed, and live again when it goes on. The refresh period is
// shortened to half a second, which makes the allowance 4 s.
TEST_F(ProbesE2E, LivenessFollowsTheWorkerNotItsCycles) {
  const std::string a = origin->head();
  desire(a);
  auto worker = startWorker("1h", {{"KAVRO_POST_SYNC_COMMAND", gatedCommand()}, {"KAVRO_STATUS_REFRESH", "500ms"}});
  ASSERT_TRUE(eventually([&] { return logHas("post-sync " + a); }, 30s)) << readFile(tmp / "worker.err");
  const auto parsed = cmd::parseProbeStatus(readFile(status));
  ASSERT_TRUE(parsed) << readFile(status);
  EXPECT_EQ(parsed->liveFor, 4s);

  // The command runs for 10 s, two and a half allowances: live all along.
  const auto commandSince = updated();
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    const Probe p = check("live");
    EXPECT_EQ(p.code, 0) << p.out;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_GE(updated() - commandSince, 8s) << "the status's time follows the running command";

  // Stopped: not live once the allowance has passed, not before.
  ASSERT_EQ(::kill(worker->pid(), SIGSTOP), 0);
  const auto stopped = Clock::now();
  Probe last{};
  ASSERT_TRUE(eventually([&] { return (last = check("live")).code == 1; }, 20s)) << last.out;
  EXPECT_GE(Clock::now() - stopped, 2s) << "1 s of the allowance may go to the time's rounding down";
  EXPECT_EQ(last.out.rfind("not live: no progress for ", 0), 0u) << last.out;
  EXPECT_NE(last.out.find(" (allowed 4s)\n"), std::string::npos) << last.out;
  ASSERT_EQ(::kill(worker->pid(), SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return check("live").code == 0; }, 10s));

  // The command done and reported, the worker waits its hour: still live.
  open(a);
  ASSERT_TRUE(eventually([&] { return readyAt(a); }, 30s)) << check("ready").out;
  const auto waitSince = updated();
  std::this_thread::sleep_for(6s);
  const Probe waiting = check("live");
  EXPECT_EQ(waiting.code, 0) << waiting.out;
  EXPECT_GE(updated() - waitSince, 4s) << "the poll wait refreshes the status's time";
  EXPECT_TRUE(readyAt(a)) << "the wait's refreshes keep readiness as it was";
}

// A refresh period the worker cannot keep is refused at start, naming it.
TEST_F(ProbesE2E, ARefreshPeriodOutOfRangeIsRefusedAtStart) {
  desire(origin->head());
  for (const char* value : {"soon", "100ms", "2h", "0"}) {
    SCOPED_TRACE(value);
    const auto r = runOnce(url, {{"KAVRO_STATUS_FILE", status}, {"KAVRO_STATUS_REFRESH", value}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "invalid value \"" + std::string(value) +
                         "\" for KAVRO_STATUS_REFRESH: not a duration from 250ms to 1h\n");
  }
  // Without a status file the period means nothing and is not read.
  EXPECT_EQ(runOnce(url, {{"KAVRO_STATUS_REFRESH", "soon"}}).exitCode, 0);
}

}  // namespace
}  // namespace kavro
