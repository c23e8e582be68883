/*
 * Follows a checkout's index.lock through the states inspectIndexLock reports: None without the
 * file, Stale when it exists but no process has it open, Held while one does. The first test uses
 * a real child process as the holder and removes the lock once that is killed. The second reaches
 * the lock through a .git file instead of a directory.
 */
#include "gitops/index_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kavro::gitops {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(IndexLock, NoneStaleOrHeld) {
  testing::TempDir tmp;
  const std::string repo = tmp / "repo";
  fs::create_directories(repo + "/.git");
  EXPECT_EQ(inspectIndexLock(repo).state, IndexLock::State::None);
  EXPECT_EQ(inspectIndexLock(tmp / "absent").state, IndexLock::State::None);

  // The temporary stream closes at the end of this statement, so the test itself does not hold the
  // lock open.
  std::ofstream(repo + "/.git/index.lock") << "half";
  IndexLock stale = inspectIndexLock(repo);
  EXPECT_EQ(stale.state, IndexLock::State::Stale);
  EXPECT_EQ(stale.path, repo + "/.git/index.lock");

  // Another process keeps the lock open, as a working git does.
  testing::BackgroundProcess holder({"sh", "-c", "exec 3<>\"$0\"; echo holding; exec sleep 60", stale.path},
                                    testing::environWith({}), tmp / "holder.out", tmp / "holder.err");
  // The shell prints only after opening descriptor 3; inspecting earlier could still find the lock
  // stale.
  ASSERT_TRUE(testing::eventually([&] { return testing::readFile(tmp / "holder.out") == "holding\n"; }, 10s));
  const IndexLock held = inspectIndexLock(repo);
  EXPECT_EQ(held.state, IndexLock::State::Held);
  // exec keeps the shell's pid and descriptor 3, hence the name sleep in the message below.
  EXPECT_EQ(held.holder, holder.pid());
  EXPECT_EQ(heldLockError(held).message(), "checkout is locked: " + stale.path + " is held open by process " +
                                               std::to_string(holder.pid()) + " (sleep)");
  holder.killGroup(SIGKILL);

  EXPECT_EQ(inspectIndexLock(repo).state, IndexLock::State::Stale);
  ASSERT_TRUE(removeStaleLock(stale).has_value());
  EXPECT_FALSE(fs::exists(stale.path));
  EXPECT_TRUE(removeStaleLock(stale).has_value()) << "already gone is fine";
}

TEST(IndexLock, FollowsAGitFile) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "repo");
  fs::create_directories(tmp / "real-git-dir");
  // The relative target is resolved against the checkout, and the path expected below has no ..
  // left in it.
  std::ofstream(tmp / "repo/.git") << "gitdir: ../real-git-dir\n";
  EXPECT_EQ(inspectIndexLock(tmp / "repo").state, IndexLock::State::None);
  std::ofstream(tmp / "real-git-dir/index.lock") << "";
  const IndexLock lock = inspectIndexLock(tmp / "repo");
  EXPECT_EQ(lock.state, IndexLock::State::Stale);
  EXPECT_EQ(lock.path, tmp / "real-git-dir/index.lock");
}

}  // namespace
}  // namespace kavro::gitops
