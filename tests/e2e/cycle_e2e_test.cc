// The built worker's cycle against the local control service and a real
// repository: the first clone and the steady cycles after it, a new desired
// commit, the outcomes other than "synced", and the poll loop's spacing.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/git_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_e2e.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::cloneCommands;
using testing::concat;
using testing::kWorker;
using testing::lines;
using testing::moveCommands;
using testing::WorkerE2E;

TEST_F(WorkerE2E, FreshWorkerClonesThenSteadyCyclesStayLocal) {
  const std::string d = origin->head();
  const std::string url = startService({"--git-sha", d, "--git-url", origin->bare()});
  const auto first = runOnce(url);
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(lines(first.out).size(), 1u);
  EXPECT_NE(first.out.find(" worker_id=w1 project=p1 profile=web repo=" + repo + "\n"), std::string::npos);
  EXPECT_EQ(events(), concat({{"register starting", "desired",
                               // no "rev-parse" process: the checkout directory does not exist to run it in
                               "report syncing [] [" + d + "] []"},
                              cloneCommands(origin->bare(), repo),
                              moveCommands("", d),
                              {"git rev-parse HEAD", "report synced [" + d + "] [" + d + "] []"}}));

  // Unchanged desired commit, remote unreachable: one GET, one local git command, one POST.
  fs::rename(origin->bare(), tmp / "away.git");
  const size_t before = events().size();
  const auto second = runOnce(url);
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(events(before), (std::vector<std::string>{"register starting", "desired", "git rev-parse HEAD",
                                                      "report synced [" + d + "] [" + d + "] []"}));
  EXPECT_EQ(testing::sh("git -C " + repo + " status --porcelain"), "");
}

TEST_F(WorkerE2E, NewDesiredCommitIsFetchedAndCheckedOut) {
  const std::string state = tmp / "desired.json";
  auto desire = [&](const std::string& sha) {
    testing::writeFileAtomically(state, nlohmann::json{{"ok", true},
                                           {"project", {{"git_url", origin->bare()}}},
                                           {"deployment", {{"git_sha", sha}, {"git_ref", "main"}}}}
                                .dump());
  };
  const std::string first = origin->head();
  desire(first);
  const std::string url = startService({"--state", state});
  ASSERT_EQ(runOnce(url).exitCode, 0);
  const std::string second = origin->commit("second");
  desire(second);
  const size_t before = events().size();
  const auto r = runOnce(url);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(events(before),
            concat({{"register starting", "desired", "git rev-parse HEAD",
                     "report syncing [" + first + "] [" + second + "] []", testing::kOriginURLs},
                    moveCommands(first, second),
                    {"git rev-parse HEAD", "report synced [" + second + "] [" + second + "] []"}}));
}

TEST_F(WorkerE2E, IdleMissingURLUnknownCommitAndRefusedReport) {
  struct Case {
    std::vector<std::string> serviceArgs;
    std::vector<std::string> want;  // events after registration and the fetch
    std::string err;
  };
  const std::string d = origin->head();
  const std::string unknown = "0123456789abcdef0123456789abcdef01234567";
  const Case cases[] = {
      {{}, {"report idle [] [] []"}, ""},
      {{"--git-sha", "   "}, {"report idle [] [] []"}, ""},
      {{"--git-sha", d}, {"report failed [] [" + d + "] [project has no git_url]"}, "sync failed: project has no git_url\n"},
      {{"--git-sha", d, "--git-url", origin->bare(), "--refuse", "syncing"},
       {"refused syncing [] [" + d + "] []"},
       "sync failed: HTTP 409: report refused\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    fs::remove(log());
    const std::string url = startService(c.serviceArgs);
    const auto r = runOnce(url);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, c.err);
    std::vector<std::string> want = {"register starting", "desired"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(events(), want);
    EXPECT_TRUE(!fs::exists(repo) || fs::is_empty(repo)) << "nothing cloned";
    service.reset();
  }

  fs::remove(log());
  const std::string url = startService({"--git-sha", unknown, "--git-url", origin->bare()});
  const auto r = runOnce(url);
  EXPECT_EQ(r.exitCode, 0) << "a failed cycle in \"once\" mode still exits 0";
  const auto errLines = lines(r.err);
  ASSERT_EQ(errLines.size(), 1u) << r.err;
  EXPECT_EQ(errLines[0], "sync failed: commit " + unknown + " is not in the repository after the fetch from origin");
  const auto ev = events();
  ASSERT_FALSE(ev.empty());
  // The clone wrote no tree, and HEAD names no commit until one is written.
  EXPECT_EQ(ev.back(), "report failed [] [" + unknown + "] [" + errLines[0].substr(13) + "]");
}

// When an event of the log came, as far as the test can tell from its looks
// at the log: after the last look that did not find it, and at or before the
// first that did. A test held up between two looks widens the span; it never
// shifts it, so a span can prove an order or a spacing but never fake one.
struct Seen {
  Clock::time_point after, by;
};

// The least and the most time that can have passed from `a` to `b`.
Clock::duration atLeast(const Seen& a, const Seen& b) { return b.after - a.by; }
Clock::duration atMost(const Seen& a, const Seen& b) { return b.by - a.after; }

// Runs the worker without "once" and notes when each desired-state fetch arrives.
std::vector<Seen> watchFetches(WorkerE2E& t, const std::string& url, const std::string& interval, size_t count,
                               Seen& registered) {
  // Nothing of this worker's is in the log before it starts.
  Clock::time_point lastRead = Clock::now();
  testing::BackgroundProcess worker({kWorker, "--server", url, "--poll-interval", interval}, t.workerEnv(),
                                    t.tmp / "worker.out", t.tmp / "worker.err");
  std::vector<Seen> seen;
  bool sawRegister = false;
  const auto deadline = lastRead + 30s;
  while (seen.size() < count && Clock::now() < deadline) {
    // The file is read at some moment between these two times.
    const auto readFrom = Clock::now();
    const auto ev = t.logLines();
    const auto readBy = Clock::now();
    size_t fetches = 0;
    bool reg = false;
    for (const auto& l : ev) {
      if (l.rfind("desired ", 0) == 0) ++fetches;
      if (l.rfind("register ", 0) == 0) reg = true;
    }
    if (reg && !sawRegister) {
      sawRegister = true;
      registered = {lastRead, readBy};
    }
    // Back to back, two fetches may arrive between two looks: the first `count` are noted.
    while (seen.size() < std::min(fetches, count)) seen.push_back({lastRead, readBy});
    lastRead = readFrom;
    std::this_thread::sleep_for(2ms);
  }
  worker.killGroup(SIGTERM);
  return seen;
}

TEST_F(WorkerE2E, PollLoopSpacesCyclesByTheInterval) {
  const std::string d = origin->head();
  const std::string url = startService({"--git-sha", d, "--git-url", origin->bare()});
  Seen registered;
  const auto backToBack = watchFetches(*this, url, "0", 6, registered);
  ASSERT_EQ(backToBack.size(), 6u) << testing::readFile(tmp / "worker.err");
  EXPECT_LT(atLeast(backToBack[1], backToBack.back()), 3s) << "interval 0 runs cycles back to back";

  fs::remove(log());
  service.reset();
  const std::string url2 = startService({"--git-sha", d, "--git-url", origin->bare()});
  const auto spaced = watchFetches(*this, url2, "700ms", 3, registered);
  ASSERT_EQ(spaced.size(), 3u);
  EXPECT_LT(atLeast(registered, spaced[0]), 600ms) << "the first cycle starts right after registration";
  for (size_t i = 1; i < spaced.size(); ++i) {
    EXPECT_GE(atMost(spaced[i - 1], spaced[i]), 700ms);
    EXPECT_LT(atLeast(spaced[i - 1], spaced[i]), 2s);
  }
}

// A warning on git's standard error never becomes part of the revision.
TEST_F(WorkerE2E, WarningOnStandardErrorStaysOutOfTheRevision) {
  std::ofstream(tmp / "home/.gitconfig") << "[core]\n\tfsyncObjectFiles = true\n";
  const std::string d = origin->head();
  const std::string url = startService({"--git-sha", d, "--git-url", origin->bare()});
  ASSERT_EQ(runOnce(url).exitCode, 0);
  ASSERT_NE(testing::sh("HOME=" + (tmp / "home") + " git -C " + repo + " rev-parse HEAD 2>&1 >/dev/null")
                .find("fsyncObjectFiles is deprecated"),
            std::string::npos)
      << "this git does not warn about the setting";
  EXPECT_EQ(events().back(), "report synced [" + d + "] [" + d + "] []");
  const size_t before = events().size();
  ASSERT_EQ(runOnce(url).exitCode, 0);
  EXPECT_EQ(events(before), (std::vector<std::string>{"register starting", "desired", "git rev-parse HEAD",
                                                      "report synced [" + d + "] [" + d + "] []"}));
}

}  // namespace
}  // namespace kavro
