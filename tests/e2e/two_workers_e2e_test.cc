// Two built workers configured with one checkout, by the same path or by
// another: the first keeps it while it runs, the second waits and takes it
// over once the first has ended.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/git_fixture.h"
#include "tests/support/process.h"
#include "tests/support/scope_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_e2e.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::event;
using testing::kControl;
using testing::kWorker;
using testing::WorkerE2E;

// How the second worker names the checkout: the same path, a symbolic link
// to it, or a bind mount of the checkout itself (another parent, the same
// directory).
enum class Alias { SamePath, Symlink, BindMount };

class TwoWorkersE2E : public WorkerE2E, public ::testing::WithParamInterface<Alias> {};

// Two workers configured with one checkout, each told another commit by its
// service, both polling every 300 ms. The first to take the checkout keeps it
// for as long as it runs, whatever path the second reaches it by: HEAD moves
// once, to its commit. The second runs no git at all and reports "failed"
// every cycle, naming the holder by its pid and command. Once the first has
// ended, the second takes over within one poll interval.
TEST_P(TwoWorkersE2E, SecondWorkerOnOneCheckoutWaitsUntilTheFirstEnds) {
  if (GetParam() == Alias::BindMount && ::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  const std::string first = origin->head();
  const std::string second = origin->commit("second");
  const std::string gitURL = "file://" + origin->bare();
  // Every git command is logged with the worker that ran it.
  std::ofstream(tmp / "bin/git") << "#!/bin/sh\nprintf 'git %s [%s]\\n' \"$*\" \"$WORKER_ID\" >> " << log()
                                 << "\nexec /usr/bin/git \"$@\"\n";
  const std::string url1 = startService({"--git-sha", first, "--git-url", gitURL});
  testing::BackgroundProcess service2({kControl, "--listen", testing::loopbackHost() + ":0", "--api-key", "e2e-key", "--git-sha", second,
                                       "--git-url", gitURL},
                                      testing::environWith({}), log(), tmp / "service2.err");
  std::string url2;
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& l : logLines()) {
      if (l.rfind("listening on ", 0) == 0 && l.substr(13) != url1) url2 = l.substr(13);
    }
    return !url2.empty();
  }, 10s));
  auto worker = [&](const std::string& id, const std::string& url, const std::string& dir) {
    return std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{kWorker, "--server", url, "--poll-interval", "300ms"},
        workerEnv({{"WORKER_ID", id}, {"PROJECT_REPO_DIR", dir}}), tmp / (id + ".out"), tmp / (id + ".err"));
  };
  // The reports of worker `id`, from the `from`-th event on.
  auto reportsOf = [&](const std::string& id, size_t from = 0) {
    std::vector<std::string> out;
    size_t i = 0;
    for (const auto& l : logLines()) {
      if (l.rfind("listening on ", 0) == 0) continue;
      if (i++ >= from && l.rfind("report " + id + " ", 0) == 0) out.push_back(event(l));
    }
    return out;
  };
  auto has = [](const std::vector<std::string>& v, const std::string& e) {
    return std::find(v.begin(), v.end(), e) != v.end();
  };
  const std::string synced1 = "report synced [" + first + "] [" + first + "] []";
  const std::string synced2 = "report synced [" + second + "] [" + second + "] []";

  auto w1 = worker("w1", url1, repo);
  ASSERT_TRUE(testing::eventually([&] { return has(reportsOf("w1"), synced1); }, 30s)) << testing::readFile(log());

  // The second worker's path to the checkout, and the directory its lock is
  // taken on as that worker sees it.
  std::string path = repo;
  std::string locked = repo;
  bool mounted = false;
  fs::create_directories(tmp / "alias");
  if (GetParam() == Alias::Symlink) {
    path = tmp / "alias/p1";
    fs::create_directory_symlink(repo, path);
  } else if (GetParam() == Alias::BindMount) {
    path = locked = tmp / "alias/p1";
    fs::create_directory(path);
    ASSERT_EQ(::mount(repo.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    mounted = true;
  }
  // Undone after the second worker has ended (it is declared after this).
  testing::ScopeGuard unmount([&] {
    if (mounted) {
      EXPECT_EQ(::umount2(path.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
  });
  auto w2 = worker("w2", url2, path);
  // Several of the second worker's cycles, each of the first worker's cycles
  // running beside them.
  ASSERT_TRUE(testing::eventually([&] { return reportsOf("w2").size() >= 8; }, 30s)) << testing::readFile(log());

  const std::string held = "checkout " + path + " is in use: " + locked + " is locked by process " +
                           std::to_string(w1->pid()) + " (" + kWorker +
                           "); this worker takes it over once that process ends";
  const auto w2Reports = reportsOf("w2");
  EXPECT_GE(w2Reports.size(), 8u) << "the second worker tries again every cycle";
  for (const auto& r : w2Reports) EXPECT_EQ(r, "report failed [] [" + second + "] [" + held + "]");
  const auto all = events();
  std::vector<std::string> checkouts;
  for (const auto& e : all) {
    EXPECT_EQ(e.find("[w2]"), std::string::npos) << "the second worker ran git: " << e;
    if (e.rfind("git checkout", 0) == 0) checkouts.push_back(e);
  }
  EXPECT_EQ(checkouts, (std::vector<std::string>{"git checkout --detach --no-overwrite-ignore " + first +
                                                 "^{commit} -- [w1]"}))
      << "HEAD moved once";
  for (const auto& r : reportsOf("w1")) {
    if (r.rfind("report syncing", 0) != 0) {
      EXPECT_EQ(r, synced1);
    }
  }
  EXPECT_EQ(testing::sh("git -C " + repo + " rev-parse HEAD"), first + "\n");

  // The first worker ends; its end is marked in the log, after all it wrote.
  w1->killTree();
  const auto stopped = Clock::now();
  const size_t mark = events().size();
  std::ofstream(log(), std::ios::app) << "first worker ended\n";
  std::chrono::milliseconds tookOver{0};
  ASSERT_TRUE(testing::eventually([&] {
    if (!has(reportsOf("w2", mark), "report syncing [" + first + "] [" + second + "] []")) return false;
    if (tookOver.count() == 0) {
      tookOver = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped);
    }
    return has(reportsOf("w2", mark), synced2);
  }, 30s)) << testing::readFile(log());
  const auto after = reportsOf("w2", mark);
  EXPECT_LE(std::count(after.begin(), after.end(), "report failed [] [" + second + "] [" + held + "]"), 1)
      << "the cycle after the first worker ended takes the checkout";
  EXPECT_LT(tookOver, 2s) << "one poll interval (300 ms), with room for a slow machine";
  EXPECT_EQ(testing::sh("git -C " + repo + " rev-parse HEAD"), second + "\n");
  w2->killTree();
}

INSTANTIATE_TEST_SUITE_P(Paths, TwoWorkersE2E, ::testing::Values(Alias::SamePath, Alias::Symlink, Alias::BindMount),
                         [](const ::testing::TestParamInfo<Alias>& param) {
                           switch (param.param) {
                             case Alias::SamePath: return std::string("SamePath");
                             case Alias::Symlink: return std::string("Symlink");
                             case Alias::BindMount: return std::string("BindMount");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
}  // namespace kavro
