// The built worker killed with its git at the worst moments of a clone, a
// fetch and a checkout, on a disk that fills, and at random in a soak: the
// next worker repairs what the kill left and reaches "synced" with a clean
// tree within three cycles, and never says "synced" of anything else.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/git_fixture.h"
#include "tests/support/mount.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_e2e.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::kWorker;
using testing::RecoveryE2E;

TEST_F(RecoveryE2E, KilledAsTheCloneStarts) {
  const std::string d = big->head();
  desire(d);
  const std::string url = startService({"--state", state});
  killWhen(url, [&] { return fs::exists(repo + "/.kavro-git-clone/.git"); });
  expectRecovery(url, d);
}

TEST_F(RecoveryE2E, KilledDuringTheClonesTransfer) {
  const std::string d = big->head();
  desire(d);
  const std::string url = startService({"--state", state});
  killWhen(url, [&] {
    std::error_code err;
    for (const auto& e : fs::directory_iterator(repo + "/.kavro-git-clone/.git/objects/pack", err)) {
      if (e.path().filename().string().rfind("tmp_pack_", 0) == 0) return true;
    }
    return false;
  });
  expectRecovery(url, d);
}

TEST_F(RecoveryE2E, KilledDuringTheClonesCheckout) {
  const std::string d = big->head();
  desire(d);
  const std::string url = startService({"--state", state});
  slowCheckout();
  killWhen(url, [&] { return lockExists(); });
  ASSERT_TRUE(lockExists()) << "git's lock is left behind by the kill";
  gitShim();
  expectRecovery(url, d);
  // The recovering cycle reported "syncing" although HEAD may already have named the commit.
  const auto ev = events();
  EXPECT_NE(std::find_if(ev.begin(), ev.end(), [](const std::string& e) { return e.rfind("report syncing", 0) == 0; }),
            ev.end());
}

TEST_F(RecoveryE2E, KilledDuringTheCheckoutOfANewCommit) {
  const std::string first = big->head();
  desire(first);
  const std::string url = startService({"--state", state});
  ASSERT_EQ(runOnce(url).exitCode, 0);
  ASSERT_EQ(events().back(), "report synced [" + first + "] [" + first + "] []");
  const std::string second = big->rewriteTree("every file changes");
  desire(second);
  slowCheckout();
  killWhen(url, [&] { return lockExists(); });
  ASSERT_TRUE(lockExists());
  gitShim();
  expectRecovery(url, second);
}

// A kill while "remote set-url" (for a repository URL that changed) holds
// config.lock: git is held at its rename of the lock into place, so the kill
// lands inside that window every time.
TEST_F(RecoveryE2E, KilledWhileSetURLHoldsTheConfigLock) {
  const std::string url = syncedThenMoved();
  fs::create_directory_symlink(big->bare(), tmp / "moved.git");
  desire(big->head(), "file://" + (tmp / "moved.git"));
  gitShim("[ \"$1 $2\" = 'remote set-url' ] && exec strace -f -o /dev/null -e trace=rename "
          "-e inject=rename:delay_enter=30000000 /usr/bin/git \"$@\"\n");
  killWhen(url, [&] { return fs::exists(repo + "/.git/config.lock"); });
  ASSERT_TRUE(fs::exists(repo + "/.git/config.lock"));
  gitShim();
  expectRecovery(url, big->head());
}

// A kill while "fetch" holds the lock of the ref it updates: git is held at
// the rename of the lock into place, with the lock taken.
TEST_F(RecoveryE2E, KilledWhileFetchHoldsARefLock) {
  const std::string url = syncedThenMoved();
  holdRefUpdates(30);
  killWhen(url, [&] { return fs::exists(refLock()); });
  ASSERT_TRUE(fs::exists(refLock()));
  gitShim();
  expectRecovery(url, big->head());
}

// The worker killed alone (SIGKILL, the OOM killer), not its whole control
// group, while a fetch is held with a ref lock taken: git and what holds it
// end with the worker, and the next worker repairs and syncs at once.
TEST_F(RecoveryE2E, GitOfAWorkerKilledAloneEndsWithIt) {
  const std::string url = syncedThenMoved();
  holdRefUpdates(30);
  const std::string refLock = this->refLock();
  // The names of the processes that work in the checkout (strace, the git it holds).
  auto inCheckout = [&] {
    std::string out;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::error_code err;
      if (fs::read_symlink(e.path() / "cwd", err) == fs::path(repo)) out += testing::readFile(e.path() / "comm");
    }
    return out;
  };
  {
    testing::BackgroundProcess worker({kWorker, "--server", url, "--poll-interval", "1h"}, workerEnv(),
                                      tmp / "worker.out", tmp / "worker.err");
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(refLock); }, 30s));
    ASSERT_FALSE(inCheckout().empty());
    ASSERT_EQ(::kill(worker.pid(), SIGKILL), 0);
    EXPECT_TRUE(testing::eventually([&] { return inCheckout().empty(); }, 5s))
        << "processes of the dead worker's git run on: " << inCheckout();
  }
  gitShim();
  const auto r = runOnce(url);
  EXPECT_EQ(r.err, "") << "the next worker takes the checkout over at once";
  EXPECT_EQ(events().back(), "report synced [" + big->head() + "] [" + big->head() + "] []");
  expectRecovery(url, big->head());
}

// A disk that fills during git's work: the workspace is a small tmpfs, then
// the space comes back. No "synced" while the tree is incomplete, and a clean
// "synced" within three cycles of the space coming back.
TEST_F(RecoveryE2E, FullDiskDuringCloneAndCheckout) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs as the workspace needs root";
  // Many small files of plain text: a pack of a few hundred KiB, a tree of tens of MiB.
  const std::string many = tmp / "many";
  const std::string g = testing::gitCmd();
  testing::sh("set -e; mkdir -p " + many + "/w; cd " + many + "/w; " + g + " init -q; echo one > README; " + g +
              " add -A; " + g + " commit -qm small; awk 'BEGIN { for (i = 0; i < 6000; i++) { f = \"f\" i \".txt\"; "
              "for (j = 0; j < 20; j++) print \"line \" j \" of file \" i > f; close(f) } }'; " +
              g + " add -A; " + g + " commit -qm many; " + g + " clone -q --bare . ../origin.git");
  const std::string remote = "file://" + many + "/origin.git";
  const std::string manyHead = testing::sh(g + " -C " + many + "/origin.git rev-parse main").substr(0, 40);
  const std::string small = testing::sh(g + " -C " + many + "/origin.git rev-parse main~1").substr(0, 40);
  const std::string workspace = tmp / "workspace";

  struct Case {
    const char* name;
    std::string before;  // synced while there is room; empty: the first clone meets the full disk
    std::string after;
    bool fits = false;   // the desired tree fits: the clone writes no other one
  };
  const Case cases[] = {
      {"first clone, the remote's head desired", "", manyHead},
      {"first clone, an older commit desired", "", small, true},
      {"checkout of a new commit", small, manyHead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(workspace);
    // Unmounted however the case ends; declared after the service, so it goes first.
    testing::TmpfsMount disk(workspace, c.before.empty() ? "size=8m" : "size=64m");
    if (!disk.mounted()) GTEST_SKIP() << "this machine does not let a tmpfs be mounted: " << disk.error();
    auto desireHere = [&](const std::string& sha) {
      testing::writeFileAtomically(state, nlohmann::json{{"deployment", {{"git_sha", sha}, {"git_url", remote}}}}.dump());
    };
    fs::remove(log());
    const std::string url = startService({"--state", state});
    if (!c.before.empty()) {
      desireHere(c.before);
      ASSERT_EQ(runOnce(url).exitCode, 0);
      ASSERT_EQ(events().back(), "report synced [" + c.before + "] [" + c.before + "] []");
      ASSERT_EQ(disk.remount("size=8m"), "");
    }
    desireHere(c.after);
    if (c.fits) {
      ASSERT_EQ(runOnce(url).err, "");
      EXPECT_EQ(events().back(), "report synced [" + c.after + "] [" + c.after + "] []");
      service.reset();
      // Right after the worker's exit no process of its holds the volume. The
      // kernel may still release the files git mapped a few milliseconds
      // later, after every process has been reaped, hence the unmount's retries.
      EXPECT_EQ(testing::holdersOf(workspace), "");
      ASSERT_EQ(disk.unmount(), "");
      continue;
    }
    for (int cycle = 0; cycle < 2; ++cycle) {
      const auto r = runOnce(url);
      EXPECT_NE(r.err, "") << "the full disk is reported";
      EXPECT_EQ(events().back().rfind("report failed", 0), 0u) << events().back();
    }
    const auto full = events();
    EXPECT_EQ(std::count_if(full.begin(), full.end(),
                            [&](const std::string& e) { return e.rfind("report synced [" + c.after, 0) == 0; }),
              0);
    ASSERT_EQ(disk.remount("size=256m"), "");
    expectRecovery(url, c.after);
    service.reset();
    EXPECT_EQ(testing::holdersOf(workspace), "");
    ASSERT_EQ(disk.unmount(), "");
  }
}

// Kills the worker, with every git it started, at random moments across
// clone, fetch and checkout while the remote's head moves; after each kill
// one undisturbed run follows. Every "synced" it reports must be true, and
// no three undisturbed runs in a row may fail. KAVRO_SOAK_KILLS sets the
// number of kills (160), KAVRO_SOAK_SEED the random seed (a fresh one).
TEST_F(RecoveryE2E, SoakOfRandomKills) {
  auto setting = [](const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
  };
  const int kills = std::stoi(setting("KAVRO_SOAK_KILLS", "160"));
  const auto seed = static_cast<unsigned>(std::stoul(setting("KAVRO_SOAK_SEED", std::to_string(std::random_device{}()))));
  std::mt19937 rng(seed);
  testing::GitOrigin soak(tmp / "soak", 1000);
  const std::string remote = "file://" + soak.bare();
  auto desireHead = [&] {
    testing::writeFileAtomically(state, nlohmann::json{{"deployment", {{"git_sha", soak.head()}, {"git_url", remote}}}}.dump());
    return soak.head();
  };
  std::string want = desireHead();
  const std::string url = startService({"--state", state});

  std::map<std::string, int> inCommand;
  int landed = 0, syncedRuns = 0, failedRuns = 0, inARow = 0, worstRow = 0;
  auto lastRun = std::chrono::milliseconds(700);
  for (int i = 0; i < kills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i) + " of seed " + std::to_string(seed));
    // The head moves every time, so every cycle has git work to cut.
    if (i % 6 == 1) {
      soak.rewriteTree("tree " + std::to_string(i));
    } else {
      soak.commit("c" + std::to_string(i));
    }
    want = desireHead();
    if (i % 7 == 3) {
      std::error_code ignored;
      fs::remove_all(repo, ignored);  // the next cycle clones again, and the kill may cut that clone
    }
    const size_t before = events().size();
    {
      testing::BackgroundProcess worker({kWorker, "--server", url, "--poll-interval", "1h"}, workerEnv(),
                                        tmp / "worker.out", tmp / "worker.err");
      // Aimed at the git work: from the "syncing" report on, within as long as a whole run took.
      testing::eventually([&] {
        const auto now = events(before);
        return std::find_if(now.begin(), now.end(), [](const std::string& e) {
                 return e.rfind("report syncing", 0) == 0;
               }) != now.end();
      }, 10s);
      const auto span = static_cast<int>(lastRun.count() * 9 / 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, span)(rng)));
      worker.killTree();
    }
    // Landed: the git work had begun ("syncing" reported) and had not ended.
    const auto during = events(before);
    if (std::find_if(during.begin(), during.end(), [](const std::string& e) {
          return e.rfind("report syncing", 0) == 0;
        }) != during.end() &&
        during.back().rfind("report synced", 0) != 0 && during.back().rfind("report failed", 0) != 0) {
      ++landed;
      // The git command that was running: the last one started.
      for (auto it = during.rbegin(); it != during.rend(); ++it) {
        if (it->rfind("git ", 0) == 0) {
          ++inCommand[it->substr(4, it->find(' ', 4) - 4)];
          break;
        }
      }
    }
    const size_t mark = events().size();
    const auto started = Clock::now();
    const auto r = runOnce(url);
    lastRun = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    ASSERT_EQ(r.exitCode, 0);
    const auto after = events(mark);
    ASSERT_FALSE(after.empty());
    if (after.back().rfind("report synced", 0) == 0) {
      ++syncedRuns;
      inARow = 0;
      ASSERT_EQ(after.back(), "report synced [" + want + "] [" + want + "] []");
      ASSERT_EQ(testing::sh("git -C " + repo + " rev-parse HEAD"), want + "\n");
      ASSERT_EQ(testing::sh("git -C " + repo + " symbolic-ref -q HEAD || echo detached"), "detached\n");
      ASSERT_EQ(testing::sh("git -C " + repo + " status --porcelain"), "");
      ASSERT_EQ(gitLocks(), std::vector<std::string>{});
      ASSERT_EQ(objectLeftovers(), std::vector<std::string>{});
    } else {
      ++failedRuns;
      worstRow = std::max(worstRow, ++inARow);
      ASSERT_LT(inARow, 3) << "three undisturbed runs in a row failed; the last said: " << after.back();
    }
  }
  std::string where;
  for (const auto& [command, n] : inCommand) where += " " + command + " " + std::to_string(n);
  std::printf("soak: seed %u, %d kills (%d inside the git work of a cycle, by command:%s), undisturbed runs: %d synced "
              "and verified, %d failed, at most %d failed in a row\n",
              seed, kills, landed, where.c_str(), syncedRuns, failedRuns, worstRow);
}

}  // namespace
}  // namespace kavro
