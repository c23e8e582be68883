#include "gitops/checkout_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gitops/git_locks.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kavro::gitops {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CheckoutDir, OneHolderAtATimeNamedByItsProcessId) {
  testing::TempDir tmp;
  const std::string repo = tmp / "ws/projects/p1";
  auto first = CheckoutDir::open(repo);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->lockPath(), tmp / "ws/projects/.p1.kavro-git");
  EXPECT_FALSE(fs::exists(repo)) << "the lock stands beside the checkout, which a clone must find absent";

  // flock belongs to the open file, so a second open in this process is refused like another worker's.
  auto second = CheckoutDir::open(repo);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "checkout " + repo + " is in use: " + first->lockPath() +
                                          " is locked by kavro-git process " + std::to_string(::getpid()) +
                                          " or a git it started");
  first = fail(Error(ErrorKind::Internal, "released"));
  EXPECT_TRUE(CheckoutDir::open(repo).has_value()) << "closing the lock file releases the checkout";

  // A holder that dies releases it too: the kernel drops the flock with the process.
  testing::BackgroundProcess holder({"flock", "-n", tmp / "ws/projects/.p1.kavro-git", "sleep", "60"},
                                    testing::environWith({}), tmp / "holder.out", tmp / "holder.err");
  ASSERT_TRUE(testing::eventually([&] { return !CheckoutDir::open(repo).has_value(); }, 5s));
  holder.killGroup(SIGKILL);
  EXPECT_TRUE(testing::eventually([&] { return CheckoutDir::open(repo).has_value(); }, 5s));
}

TEST(CheckoutDir, UnfinishedWorkOutlivesTheHolder) {
  testing::TempDir tmp;
  const std::string repo = tmp / "repo";
  struct Case {
    std::vector<Work> begun;
    std::optional<Work> endedWith;  // nullopt: the holder died before it could record an end
    Work leftover;
  };
  const Case cases[] = {
      {{}, std::nullopt, Work::None},
      {{Work::Update}, std::nullopt, Work::Update},
      {{Work::Update, Work::Checkout}, std::nullopt, Work::Checkout},
      {{Work::Checkout, Work::Update}, std::nullopt, Work::Checkout},
      {{Work::Clone}, std::nullopt, Work::Clone},
      {{Work::Update, Work::Checkout}, Work::None, Work::None},
      {{Work::Update}, Work::Update, Work::Update},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.begun.size()) + " steps, leftover " + workName(c.leftover));
    fs::remove(tmp / ".repo.kavro-git");
    {
      auto co = CheckoutDir::open(repo);
      ASSERT_TRUE(co.has_value());
      for (Work w : c.begun) ASSERT_TRUE(co->begin(w).has_value());
      if (c.endedWith) co->end(*c.endedWith);
    }
    auto co = CheckoutDir::open(repo);
    ASSERT_TRUE(co.has_value());
    EXPECT_EQ(co->leftover(), c.leftover);
  }

  // A record that cannot be read counts as a half-written tree.
  std::ofstream(tmp / ".repo.kavro-git") << "\x01garbage";
  auto co = CheckoutDir::open(repo);
  ASSERT_TRUE(co.has_value());
  EXPECT_EQ(co->leftover(), Work::Checkout);
}

TEST(CheckoutDir, RecoveryRemovesOwnLeftoverLocksButNotAHeldOne) {
  testing::TempDir tmp;
  const std::string repo = tmp / "repo";
  const std::vector<std::string> stale = {"index.lock",       "config.lock",
                                          "HEAD.lock",        "packed-refs.lock",
                                          "shallow.lock",     "refs/remotes/origin/main.lock",
                                          "refs/heads/feature/x.lock", "objects/maintenance.lock"};
  fs::create_directories(repo + "/.git/objects");
  fs::create_directories(repo + "/.git/refs/remotes/origin");
  fs::create_directories(repo + "/.git/refs/heads/feature");
  for (const auto& s : stale) std::ofstream(repo + "/.git/" + s) << "";
  std::ofstream(repo + "/.git/config") << "[core]\n";
  {
    auto co = CheckoutDir::open(repo);
    ASSERT_TRUE(co->begin(Work::Update).has_value());
  }
  auto co = CheckoutDir::open(repo);
  ASSERT_EQ(co->leftover(), Work::Update);
  EXPECT_EQ(findGitLocks(co->gitDir(), true).size(), stale.size());
  EXPECT_EQ(findGitLocks(co->gitDir()).size(), stale.size() - 1) << "housekeeping's lock is no one else's concern";

  // One of them held open by a running process: nothing is removed, the holder is named.
  const std::string held = repo + "/.git/index.lock";
  testing::BackgroundProcess holder({"sh", "-c", "exec 3<>\"$0\"; echo holding; exec sleep 60", held},
                                    testing::environWith({}), tmp / "holder.out", tmp / "holder.err");
  ASSERT_TRUE(testing::eventually([&] { return testing::readFile(tmp / "holder.out") == "holding\n"; }, 10s));
  const Status refused = co->recover();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "checkout is locked: " + held + " is held open by process " +
                                           std::to_string(holder.pid()) + " (sleep)");
  EXPECT_TRUE(fs::exists(held));
  holder.killGroup(SIGKILL);

  ASSERT_TRUE(co->recover().has_value());
  EXPECT_TRUE(findGitLocks(co->gitDir(), true).empty());
  EXPECT_TRUE(fs::exists(repo + "/.git/config")) << "only lock files go";
  EXPECT_EQ(co->pending(), Work::None) << "a cut-short fetch left nothing else to repair";
}

TEST(CheckoutDir, RecoveryFromACutShortCloneEmptiesTheDirectory) {
  testing::TempDir tmp;
  const std::string repo = tmp / "repo";
  fs::create_directories(repo + "/.git/objects");
  std::ofstream(repo + "/half-written.txt") << "x";
  {
    auto co = CheckoutDir::open(repo);
    ASSERT_TRUE(co->begin(Work::Clone).has_value());
  }
  auto co = CheckoutDir::open(repo);
  ASSERT_EQ(co->leftover(), Work::Clone);
  ASSERT_TRUE(co->recover().has_value());
  EXPECT_TRUE(fs::is_directory(repo)) << "the directory itself stays: it may be a mount point";
  EXPECT_TRUE(fs::is_empty(repo));
}

TEST(CheckoutDir, GitDirFollowsAGitFile) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "repo");
  fs::create_directories(tmp / "real-git-dir/refs");
  std::ofstream(tmp / "repo/.git") << "gitdir: ../real-git-dir\n";
  auto co = CheckoutDir::open(tmp / "repo");
  EXPECT_EQ(co->gitDir(), tmp / "real-git-dir");
  std::ofstream(tmp / "real-git-dir/index.lock") << "";
  const auto locks = findGitLocks(co->gitDir());
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0].path, tmp / "real-git-dir/index.lock");
  EXPECT_EQ(locks[0].holder, 0);
  EXPECT_EQ(lockedError(locks[0]).message(), "checkout is locked: " + locks[0].path +
                                                 " was not left by this worker; remove it once no git works there");
}

}  // namespace
}  // namespace kavro::gitops
