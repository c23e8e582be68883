// The built worker under a service manager: readiness once registered, a
// status line for each cycle, and watchdog pings while git runs, none of
// which reaches git.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/git_fixture.h"
#include "tests/support/notify_socket.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_e2e.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::kWorker;
using testing::WorkerE2E;
using testing::writeDesired;

TEST_F(WorkerE2E, ServiceManagerHearsReadinessEachCycleAndPingsWhileGitRuns) {
  // git logs every command, says when it sees the service manager's
  // variables, and takes 3 s over a clone while the file "slow" exists.
  std::ofstream(tmp / "bin/git") << "#!/bin/sh\nprintf 'git %s\\n' \"$*\" >> " << log() << "\n"
                                 << "[ -n \"$NOTIFY_SOCKET$WATCHDOG_USEC$WATCHDOG_PID\" ] && echo 'git saw notify' >> "
                                 << log() << "\n"
                                 << "[ \"$1\" = clone ] && [ -e " << tmp / "slow" << " ] && sleep 3\n"
                                 << "exec /usr/bin/git \"$@\"\n";
  std::ofstream(tmp / "slow").close();
  testing::NotifySocket manager(tmp / "notify");
  ASSERT_TRUE(manager.bound());
  const std::string state = tmp / "desired.json";
  const std::string d = origin->head();
  const std::string unknown = "0123456789abcdef0123456789abcdef01234567";
  writeDesired(state, origin->bare(), d);
  const std::string url = startService({"--state", state});
  testing::BackgroundProcess worker(
      {kWorker, "--server", url, "--poll-interval", "300ms"},
      workerEnv({{"NOTIFY_SOCKET", tmp / "notify"}, {"WATCHDOG_USEC", "1000000"}, {"WATCHDOG_PID", std::nullopt}}),
      tmp / "worker.out", tmp / "worker.err");

  struct Heard {
    std::string message;
    std::string lastEvent;  // the newest line of the event log when it arrived
    bool registered;        // the log held the registration when it arrived
  };
  std::vector<Heard> heard;
  std::vector<std::string> statuses;
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline && (statuses.empty() || statuses.back().rfind("idle", 0) != 0)) {
    auto m = manager.receive(100ms);
    if (!m) continue;
    const auto ev = logLines();
    const bool registered = std::any_of(ev.begin(), ev.end(), [](auto& l) { return l.rfind("register ", 0) == 0; });
    heard.push_back({*m, ev.empty() ? "" : ev.back(), registered});
    if (m->rfind("STATUS=", 0) != 0) continue;
    statuses.push_back(m->substr(7));
    // Each outcome once: synced, then an unknown commit, then no deployment.
    if (statuses.back().rfind("synced", 0) == 0) {
      fs::remove(tmp / "slow");
      writeDesired(state, origin->bare(), unknown);
    } else if (statuses.back().rfind("failed", 0) == 0) {
      writeDesired(state, origin->bare(), "");
    }
  }
  worker.killGroup(SIGTERM);

  // Pings may come during the registration too, which has a time limit of its own.
  const auto ready = std::find_if(heard.begin(), heard.end(), [](auto& h) { return h.message != "WATCHDOG=1"; });
  ASSERT_NE(ready, heard.end());
  EXPECT_EQ(ready->message, "READY=1\nSTATUS=registered; first cycle running");
  EXPECT_TRUE(ready->registered) << "ready only once the registration has arrived";
  // Each sync says so as it starts, while the slow clone still runs.
  ASSERT_GE(statuses.size(), 4u);
  EXPECT_EQ(statuses[0], "syncing " + d.substr(0, 7));
  const auto syncing = std::find_if(heard.begin(), heard.end(), [](auto& h) { return h.message.rfind("STATUS=syncing", 0) == 0; });
  ASSERT_NE(syncing, heard.end());
  EXPECT_EQ(syncing->lastEvent.rfind("report synced", 0), std::string::npos) << syncing->lastEvent;
  EXPECT_EQ(statuses[1].rfind("synced " + d.substr(0, 7) + " (cycle 1, ", 0), 0u) << statuses[1];
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "syncing " + unknown.substr(0, 7)),
            std::count_if(statuses.begin(), statuses.end(), [](auto& st) { return st.rfind("failed", 0) == 0; }));
  std::vector<std::string> kinds;
  for (const auto& st : statuses) {
    const std::string kind = st.substr(0, st.find_first_of(" :"));
    if (kind == "syncing") continue;
    if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"synced", "failed", "idle"}));
  const auto firstFailed = std::find_if(statuses.begin(), statuses.end(), [](auto& st) { return st[0] == 'f'; });
  ASSERT_NE(firstFailed, statuses.end());
  EXPECT_EQ(firstFailed->rfind("failed: commit " + unknown + " is not in the repository after the fetch from origin", 0),
            0u)
      << *firstFailed;
  EXPECT_NE(firstFailed->find(" (1 in a row)"), std::string::npos) << *firstFailed;
  EXPECT_EQ(statuses.back().find('\n'), std::string::npos);

  // With a 1 s watchdog, pings every quarter second or so while the 3 s clone ran.
  int duringClone = 0;
  for (const auto& h : heard) {
    if (h.message == "WATCHDOG=1" && h.lastEvent.rfind("git clone ", 0) == 0) ++duringClone;
  }
  EXPECT_GE(duringClone, 6);
  EXPECT_EQ(testing::readFile(log()).find("git saw notify"), std::string::npos);
}

}  // namespace
}  // namespace kavro
