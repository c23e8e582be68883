/*
 * Exercises exclusive ownership of a git checkout, and the record of unfinished work kept in the
 * same file that carries the lock. Opening takes a flock on a file beside the checkout; beginning
 * a step writes to that file what is under way, and finishing the step clears it. A step dropped
 * without being finished stands for a worker that died, so the next open reports it and recovery
 * cleans up. Since a second open is refused while the first object lives, the tests close one
 * before opening the next.
 */
#include "gitops/checkout_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "gitops/git_locks.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kavro::gitops {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test's own command as /proc shows it (its first argument).
std::string ownCommand() {
  // The arguments in /proc/self/cmdline are separated by NUL bytes, so cutting at the first NUL
  // leaves the program path alone.
  const std::string cmdline = testing::readFile("/proc/self/cmdline");
  return cmdline.substr(0, cmdline.find('\0'));
}

// The text of a checkout held by `holder`.
std::string inUse(const std::string& repo, const std::string& lock, const std::string& holder) {
  // Kept in one place because the tests compare the whole message; only the holder part differs
  // between them.
  return "checkout " + repo + " is in use: " + lock + " is locked by " + holder +
         "; this worker takes it over once that process ends";
}

TEST(CheckoutDir, OneHolderAtATimeNamedAsWhatItIs) {
  testing::TempDir tmp;
  const std::string repo = tmp / "ws/projects/p1";
  // Nothing has created ws/projects yet, so opening must make the parent directories of the lock
  // file without making the checkout itself.
  auto first = CheckoutDir::open(repo);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const std::string lock = tmp / "ws/projects/.p1.kavro-git";
  EXPECT_EQ(first->lockPath(), lock);
  EXPECT_FALSE(fs::exists(repo)) << "the lock stands beside the checkout, which a clone must find absent";

  // flock belongs to the open file, so a second open in this process is refused like another worker's.
  auto second = CheckoutDir::open(repo);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            inUse(repo, lock, "process " + std::to_string(::getpid()) + " (" + ownCommand() + ")"));
  // Overwriting the expected value with an error destroys the CheckoutDir inside it, which closes
  // its descriptor and drops the flock. The open on the next line is a temporary and lets go again
  // at the end of its statement, leaving the lock free for the process started below.
  first = fail(Error(ErrorKind::Internal, "released"));
  EXPECT_TRUE(CheckoutDir::open(repo).has_value()) << "closing the lock file releases the checkout";

  // Another process holds it, under a record that names some other process:
  // the holder is named as what it is, never as what the record claims.
  testing::BackgroundProcess holder({"flock", "-n", lock, "sleep", "60"}, testing::environWith({}), tmp / "holder.out",
                                    tmp / "holder.err");
  // The flock command needs a moment to start. An open that succeeds in the meantime is released
  // at once, so polling does not keep the lock from it.
  ASSERT_TRUE(testing::eventually([&] { return !CheckoutDir::open(repo).has_value(); }, 5s));
  // Truncating rewrites the same inode, so the flock held on it stays in force; it is advisory and
  // does not stop this write. The record now says pid 1, while the expected message carries the
  // pid of the real holder.
  std::ofstream(lock, std::ios::trunc) << "kavro-git record 1\npid 1\nwork none\n";
  const auto held = CheckoutDir::open(repo);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().message(), inUse(repo, lock, "process " + std::to_string(holder.pid()) + " (flock)"));
  EXPECT_EQ(held.error().kind(), ErrorKind::Unavailable);

  // A holder that dies releases it too: the kernel drops the flock with the process.
  holder.killGroup(SIGKILL);
  // The whole group is killed because the sleep started by flock inherits the locked descriptor
  // and would keep the lock if only its parent died.
  EXPECT_TRUE(testing::eventually([&] { return CheckoutDir::open(repo).has_value(); }, 5s));
}

TEST(CheckoutDir, StepsLeaveUnfinishedOnlyWhatWasNotDone) {
  testing::TempDir tmp;
  const std::string repo = tmp / "repo";
  const std::string a(40, 'a'), b(40, 'b');
  struct StepTaken {
    Work work;
    bool done;
  };
  struct Case {
    const char* name;
    std::vector<StepTaken> steps;
    Unfinished left;
  };
  // The steps of a case run in order, and the last column is what the next open reports. For a
  // cut-short checkout followed by a finished fetch, the first step records checkout a to b, and
  // the second must not replace or clear it; only a finished checkout does.
  const Case cases[] = {
      {"nothing begun", {}, {}},
      {"a fetch done", {{Work::Update, true}}, {}},
      {"a fetch cut short", {{Work::Update, false}}, {Work::Update, "", ""}},
      {"a clone cut short", {{Work::Clone, false}}, {Work::Clone, "", ""}},
      {"a clone done, then a fetch done", {{Work::Clone, true}, {Work::Update, true}}, {}},
      {"a checkout cut short", {{Work::Update, true}, {Work::Checkout, false}}, {Work::Checkout, a, b}},
      {"a checkout done", {{Work::Update, true}, {Work::Checkout, true}}, {}},
      // A fetch does not repair a half-written tree: it stays unfinished after it.
      {"a checkout cut short, then a fetch done", {{Work::Checkout, false}, {Work::Update, true}}, {Work::Checkout, a, b}},
      {"a checkout cut short, then repaired", {{Work::Checkout, false}, {Work::Checkout, true}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record outlives the objects that wrote it, so without this a case would start with the
    // work left by the one before.
    fs::remove(tmp / ".repo.kavro-git");
    {
      auto co = CheckoutDir::open(repo);
      ASSERT_TRUE(co.has_value());
      for (const auto& s : c.steps) {
        // Each step is given both commits, yet only a checkout is expected to keep them; a fetch
        // or clone cut short comes back with both empty. The step object ends with its loop turn,
        // so one not marked done is abandoned here, before the next begins.
        auto step = co->begin(s.work, a, b);
        ASSERT_TRUE(step.has_value());
        if (s.done) step->done();
      }
    }
    // The inner block has closed the first CheckoutDir; while it lived, this open would be
    // refused. What is read here therefore comes from the file, not from memory.
    auto co = CheckoutDir::open(repo);
    ASSERT_TRUE(co.has_value());
    Unfinished left = co->unfinished();
    // Both sides are true for work other than a checkout and both false for a checkout, so the
    // start time is present exactly when a checkout is unfinished. It is then cleared, since its
    // value changes from run to run and would spoil the comparison.
    EXPECT_EQ(left.since.empty(), left.work != Work::Checkout) << "a checkout keeps when it began";
    left.since.clear();
    EXPECT_EQ(left, c.left);
  }
}

TEST(CheckoutDir, TheRecordIsVersionedAndOlderOnesStillRead) {
  testing::TempDir tmp;
  const std::string repo = tmp / "repo";
  const std::string record = tmp / ".repo.kavro-git";
  const std::string a(40, 'a'), b(40, 'b');
  {
    auto co = CheckoutDir::open(repo);
    // The step is still alive and not done when the verified value is set, so the record must hold
    // both at once: the new line may not wipe out the checkout in progress.
    auto step = co->begin(Work::Checkout, "", b);
    ASSERT_TRUE(step.has_value());
    co->setVerified(b + " \"signers\"");
  }
  const std::string text = testing::readFile(record);
  // The start time cannot be known beforehand, so it is cut out of the record, from after the six
  // characters of "since " to the end of that line, and put back into the expected text. Its value
  // is checked separately below.
  const std::string since = text.substr(text.find("since ") + 6, text.find('\n', text.find("since ")) - text.find("since ") - 6);
  // Fields without a value, here from and untouched, are still written, with the space after their
  // name.
  EXPECT_EQ(text, "kavro-git record 1\npid " + std::to_string(::getpid()) + "\nwork checkout\nfrom \nto " + b +
                      "\nsince " + since + "\nuntouched \nverified " + b + " \"signers\"\n");
  const auto began = sinceTime(since);
  ASSERT_TRUE(began.has_value()) << since;
  EXPECT_LE(std::abs(began->first - static_cast<long long>(std::time(nullptr))), 5);
  // Refused are a missing dot, a fraction other than nine digits, a letter in either part, and
  // nineteen digits of seconds, although that number would still fit in a signed 64-bit integer.
  for (const char* bad : {"", "12", "12.5", "x.000000000", "1.00000000a", "1234567890123456789.000000000"}) {
    EXPECT_FALSE(sinceTime(bad).has_value()) << bad;
  }
  struct Case {
    const char* name;
    std::string text;
    Unfinished left;
    std::string verified;
  };
  // The first format has no header line and may lack fields, which then read as empty. An empty
  // file means nothing is unfinished, unlike garbage or an unknown record number, which are taken
  // as the worst case, a checkout.
  const Case cases[] = {
      {"current",
       "kavro-git record 1\npid 7\nwork checkout\nfrom " + a + "\nto " + b + "\nsince 17.000000005\nuntouched 9f\n",
       {Work::Checkout, a, b, "17.000000005", "9f"}, ""},
      {"first format", "pid 7\nwork update\nverified " + a + " x\n", {Work::Update}, a + " x"},
      {"first format, a checkout of unknown commits", "pid 7\nwork checkout\n", {Work::Checkout}, ""},
      // What cannot be read is a checkout of unknown commits: nothing is
      // forced, and only a tree that matches the commit everywhere ends it.
      {"garbage", "\x01garbage", {Work::Checkout}, ""},
      {"a future format", "kavro-git record 2\nwork none\n", {Work::Checkout}, ""},
      {"empty", "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(record, std::ios::trunc) << c.text;
    auto co = CheckoutDir::open(repo);
    ASSERT_TRUE(co.has_value());
    EXPECT_EQ(co->unfinished(), c.left);
    EXPECT_EQ(co->verified(), c.verified);
  }
}

TEST(CheckoutDir, RecoveryRemovesOwnLeftoverLocksButNotAHeldOne) {
  testing::TempDir tmp;
  const std::string repo = tmp / "repo";
  // Covers locks directly in the git directory, nested under refs at different depths, and one
  // under objects, so the search has to descend into subdirectories.
  const std::vector<std::string> stale = {"index.lock",       "config.lock",
                                          "HEAD.lock",        "packed-refs.lock",
                                          "shallow.lock",     "refs/remotes/origin/main.lock",
                                          "refs/heads/feature/x.lock", "objects/maintenance.lock"};
  fs::create_directories(repo + "/.git/objects");
  fs::create_directories(repo + "/.git/refs/remotes/origin");
  fs::create_directories(repo + "/.git/refs/heads/feature");
  for (const auto& s : stale) std::ofstream(repo + "/.git/" + s) << "";
  std::ofstream(repo + "/.git/config") << "[core]\n";
  { ASSERT_TRUE(CheckoutDir::open(repo)->begin(Work::Update).has_value()); }
  auto co = CheckoutDir::open(repo);
  ASSERT_EQ(co->unfinished().work, Work::Update);
  // Passing true also counts objects/maintenance.lock, giving 8; the default call leaves it out
  // and gives 7. Recovery, as checked further down, removes that one too.
  EXPECT_EQ(findGitLocks(co->gitDir(), true).size(), stale.size());
  EXPECT_EQ(findGitLocks(co->gitDir()).size(), stale.size() - 1) << "housekeeping's lock is no one else's concern";

  // One of them held open by a running process: nothing is removed, the holder is named.
  const std::string held = repo + "/.git/index.lock";
  // The shell opens the lock file on descriptor 3 without truncating it, then replaces itself with
  // sleep, which keeps both the descriptor and the pid. That is why the error names this pid as
  // sleep. The echo comes after the open, so seeing its output proves that the file is already
  // held.
  testing::BackgroundProcess holder({"sh", "-c", "exec 3<>\"$0\"; echo holding; exec sleep 60", held},
                                    testing::environWith({}), tmp / "holder.out", tmp / "holder.err");
  ASSERT_TRUE(testing::eventually([&] { return testing::readFile(tmp / "holder.out") == "holding\n"; }, 10s));
  const Status refused = co->recover();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "checkout is locked: " + held + " is held open by process " +
                                           std::to_string(holder.pid()) + " (sleep)");
  EXPECT_TRUE(fs::exists(held));
  holder.killGroup(SIGKILL);

  // The same object can try again after a refusal; with the holder gone, the leftover files are
  // removed and the fetch no longer counts as unfinished.
  ASSERT_TRUE(co->recover().has_value());
  EXPECT_TRUE(findGitLocks(co->gitDir(), true).empty());
  EXPECT_TRUE(fs::exists(repo + "/.git/config")) << "only lock files go";
  EXPECT_EQ(co->unfinished().work, Work::None) << "a cut-short fetch left nothing else to repair";
}

TEST(CheckoutDir, RecoveryFromACutShortCloneRemovesOnlyTheClonesDirectory) {
  testing::TempDir tmp;
  const std::string repo = tmp / "repo";
  // The clone's working directory lies inside the checkout path, so an interrupted clone can be
  // thrown away without touching its neighbours. The file in it makes the directory non-empty, so
  // removal has to be recursive.
  fs::create_directories(repo + "/.kavro-git-clone/.git/objects");
  std::ofstream(repo + "/.kavro-git-clone/.git/half-written") << "x";
  { ASSERT_TRUE(CheckoutDir::open(repo)->begin(Work::Clone).has_value()); }
  // Written after the interrupted clone and before recovery, this file must survive: recovery may
  // not empty the whole checkout directory.
  std::ofstream(repo + "/put-there-since.txt") << "the operator's";
  auto co = CheckoutDir::open(repo);
  ASSERT_EQ(co->unfinished().work, Work::Clone);
  ASSERT_TRUE(co->recover().has_value());
  EXPECT_FALSE(fs::exists(repo + "/.kavro-git-clone"));
  EXPECT_EQ(testing::readFile(repo + "/put-there-since.txt"), "the operator's");
  EXPECT_EQ(co->unfinished().work, Work::None);
}

TEST(CheckoutDir, GitDirFollowsAGitFile) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "repo");
  fs::create_directories(tmp / "real-git-dir/refs");
  // The path is relative to the directory that holds the .git file, so ../real-git-dir seen from
  // tmp/repo is tmp/real-git-dir. The expected value has no dots left in it, so the result must be
  // normalized too.
  std::ofstream(tmp / "repo/.git") << "gitdir: ../real-git-dir\n";
  auto co = CheckoutDir::open(tmp / "repo");
  EXPECT_EQ(co->gitDir(), tmp / "real-git-dir");
  std::ofstream(tmp / "real-git-dir/index.lock") << "";
  const auto locks = findGitLocks(co->gitDir());
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0].path, tmp / "real-git-dir/index.lock");
  // A holder of 0 means that no running process has the file open. The message then asks for
  // removal by hand instead of naming a process, as it does for a held lock.
  EXPECT_EQ(locks[0].holder, 0);
  EXPECT_EQ(lockedError(locks[0]).message(), "checkout is locked: " + locks[0].path +
                                                 " was not left by this worker; remove it once no git works there");
}

}  // namespace
}  // namespace kavro::gitops
