#include "git/locks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/scope_guard.h"
#include "tests/support/temp_dir.h"

namespace kavro::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// The paths of `locks`, in order.
std::vector<std::string> pathsOf(std::vector<GitLock> locks) {
  std::vector<std::string> out;
  for (const GitLock& l : locks) out.push_back(l.path);
  std::sort(out.begin(), out.end());
  return out;
}

// Git's lock files are found at the top of the git directory and under its
// refs, its housekeeping's only when asked for; one held open by a running
// process names it; and the error for each says why the worker leaves it.
TEST(GitLocks, FoundAtTheTopAndUnderRefsWithTheProcessThatHoldsOne) {
  testing::TempDir tmp;
  const std::string gitDir = tmp / "real-git-dir";
  const std::vector<std::string> git = {"index.lock",       "config.lock",
                                        "HEAD.lock",        "packed-refs.lock",
                                        "shallow.lock",     "refs/remotes/origin/main.lock",
                                        "refs/heads/feature/x.lock"};
  const std::vector<std::string> housekeeping = {"objects/maintenance.lock", "objects/info/commit-graph.lock",
                                                 "logs/refs/heads/main.lock"};
  fs::create_directories(gitDir + "/objects/info");
  fs::create_directories(gitDir + "/logs/refs/heads");
  fs::create_directories(gitDir + "/hooks");
  fs::create_directories(gitDir + "/refs/remotes/origin");
  fs::create_directories(gitDir + "/refs/heads/feature");
  std::vector<std::string> all;
  for (const auto& s : git) all.push_back(gitDir + "/" + s);
  for (const auto& s : housekeeping) all.push_back(gitDir + "/" + s);
  for (const auto& path : all) std::ofstream(path) << "";
  std::ofstream(gitDir + "/config") << "[core]\n";
  // Not a lock of git's: named like one, elsewhere.
  std::ofstream(gitDir + "/hooks/pre-commit.lock") << "";

  std::vector<std::string> want(all.begin(), all.begin() + static_cast<long>(git.size()));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(pathsOf(findGitLocks(gitDir)), want) << "housekeeping's locks are no one else's concern";
  std::sort(all.begin(), all.end());
  EXPECT_EQ(pathsOf(findGitLocks(gitDir, true)), all);
  for (const GitLock& lock : findGitLocks(gitDir, true)) {
    EXPECT_EQ(lock.holder, 0) << lock.path;
    EXPECT_EQ(lockedError(lock).message(),
              "checkout is locked: " + lock.path + " was not left by this worker; remove it once no git works there");
  }

  // One held open by a running process, named once the shell has become the sleep.
  const std::string held = gitDir + "/index.lock";
  testing::FileHolder holder(held, tmp.path());
  ASSERT_TRUE(holder.holding());
  for (const GitLock& lock : findGitLocks(gitDir)) {
    SCOPED_TRACE(lock.path);
    EXPECT_EQ(lock.holder, lock.path == held ? holder.pid() : 0);
    if (lock.path == held) {
      EXPECT_EQ(lockedError(lock).message(), "checkout is locked: " + held + " is held open by process " +
                                                 std::to_string(holder.pid()) + " (sleep)");
    }
  }
}

// A process id that no process has now: a child's, once it has been reaped.
pid_t deadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

std::string hostName() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

// A git directory made by git, with one real pack.
std::string gitRepo(const testing::TempDir& tmp) {
  const std::string repo = tmp / "repo";
  const std::string g = "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -c user.name=t -c user.email=t@t -C " + repo;
  testing::sh("git init -q " + repo + " && echo x > " + repo + "/f && " + g + " add f && " + g + " commit -qm one && " +
              g + " repack -q -a -d");
  return repo;
}

// What a fetch (or a repack) cut short leaves among the objects, beside what
// looks like it and is not git's to lose: exactly the former is removed.
TEST(ObjectLeftovers, WhatACutShortFetchLeftGoesAndNothingElse) {
  testing::TempDir tmp;
  const std::string repo = gitRepo(tmp);
  const std::string objects = repo + "/.git/objects";
  std::string realPack;
  for (const auto& e : fs::directory_iterator(objects + "/pack")) {
    if (e.path().extension() == ".pack") realPack = e.path().stem();
  }
  ASSERT_FALSE(realPack.empty());
  fs::create_directories(tmp / "outside/7a");
  std::ofstream(tmp / "outside/secret") << "not git's";
  std::ofstream(tmp / "outside/7a/tmp_obj_Zz9") << "not git's";

  testing::BackgroundProcess running({"sleep", "60"}, testing::environWith({}), tmp / "run.out", tmp / "run.err");
  const pid_t dead = deadPid();
  // Ended and never reaped, as under an init that is slow to reap what it inherits.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  testing::ScopeGuard reap([&] { ::waitpid(zombie, nullptr, 0); });
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::readFile("/proc/" + std::to_string(zombie) + "/stat").find(") Z ") != std::string::npos; },
      10s));
  const std::string host = hostName();
  auto keep = [](long pid, const std::string& on) { return "fetch-pack " + std::to_string(pid) + " on " + on + "\n"; };
  struct Planted {
    const char* what;
    std::string path;  // below the git directory's objects
    std::string text;
    bool removed;
    uid_t owner = 0;  // the worker's user (root, in the tests)
  };
  const std::string pack = "pack/" + realPack;
  auto other = [](char c) { return "pack/pack-" + std::string(40, c) + ".keep"; };
  const std::vector<Planted> planted = {
      {"a fetch's partial pack", "pack/tmp_pack_Xa1b2C", std::string(70000, 'p'), true},
      {"its partial index", "pack/tmp_idx_Xa1b2C", "i", true},
      {"its reverse index", "pack/tmp_rev_Xa1b2C", "r", true},
      {"a loose object half written", "4f/tmp_obj_Q1w2E3", "o", true},
      {"a temporary file at the top", "tmp_Y7u8I9", "t", true},
      {"the keep of a fetch that died", pack + ".keep", keep(dead, host), true},
      {"the keep of a fetch whose process id a later process took", other('1'), keep(running.pid(), host), true},
      {"the keep of a fetch that ended and was never reaped", other('9'), keep(zombie, host), true},
      {"the keep of a fetch still running", other('2'), keep(running.pid(), host), false},
      {"a fetch's keep from another host", other('3'), keep(dead, "elsewhere"), false},
      {"the operator's empty keep", other('4'), "", false},
      {"the pack it keeps", "pack/pack-" + std::string(40, '4') + ".pack", "PACK", false},
      {"the empty keep of a fetch cut short before it wrote its text, beside no pack", other('a'), "", true},
      {"the operator's keep with a reason", other('5'), "release 4.2\n", false},
      {"a push's keep", other('6'), "receive-pack " + std::to_string(dead) + " on " + host + "\n", false},
      {"a fetch's keep of another user's", other('7'), keep(dead, host), false, kNobody},
      {"another user's temporary file", "pack/tmp_pack_Nobody", "n", false, kNobody},
      {"a temporary file held open by a running process", "pack/tmp_pack_Held", "h", false},
      {"a temporary name on something that is not a file", "pack/tmp_pack_Dir/x", "d", false},
      {"a temporary name outside the objects", "../tmp_pack_Up", "u", false},
  };
  for (const auto& p : planted) {
    fs::create_directories(fs::path(objects + "/" + p.path).parent_path());
    std::ofstream(objects + "/" + p.path) << p.text;
    ASSERT_EQ(::chown((objects + "/" + p.path).c_str(), p.owner, p.owner), 0);
  }
  // Written an hour before the process that now has its id started.
  const std::string later = objects + "/" + other('1');
  const struct timespec anHourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, later.c_str(), anHourAgo, 0), 0);
  // Links named as git names its temporary files are never followed.
  fs::create_symlink(tmp / "outside/secret", objects + "/pack/tmp_pack_Link");
  fs::create_directory_symlink(tmp / "outside/7a", objects + "/7a");
  testing::FileHolder holder(objects + "/pack/tmp_pack_Held", tmp.path());
  ASSERT_TRUE(holder.holding());

  EXPECT_EQ(removeObjectLeftovers(repo + "/.git", repo), std::vector<std::string>{});

  for (const auto& p : planted) {
    SCOPED_TRACE(p.what);
    EXPECT_EQ(fs::exists(objects + "/" + p.path), !p.removed) << p.path;
  }
  EXPECT_TRUE(fs::is_symlink(objects + "/pack/tmp_pack_Link"));
  EXPECT_EQ(testing::readFile(tmp / "outside/secret"), "not git's");
  EXPECT_EQ(testing::readFile(tmp / "outside/7a/tmp_obj_Zz9"), "not git's");
  EXPECT_TRUE(fs::exists(objects + "/" + pack + ".pack")) << "a pack whose keep went is git's housekeeping's to repack";
  EXPECT_TRUE(fs::exists(objects + "/" + pack + ".idx"));
}

// A fetch over HTTP names in its keep the helper that received the pack, which
// has ended by the time the fetch updates its refs: while any git works in
// the checkout, no fetch's keep is taken for stale. Its temporary files are
// judged as always, by whether a process holds them open.
TEST(ObjectLeftovers, AFetchsKeepStaysWhileAGitWorksInTheCheckout) {
  testing::TempDir tmp;
  const std::string repo = gitRepo(tmp);
  const std::string keep = repo + "/.git/objects/pack/pack-" + std::string(40, '8') + ".keep";
  std::ofstream(keep) << "fetch-pack " << deadPid() << " on " << hostName() << "\n";
  std::ofstream(repo + "/.git/objects/pack/tmp_pack_Q9") << "partial";
  // A git that works in the checkout and waits (an operator's, say).
  testing::BackgroundProcess git({"sh", "-c", "sleep 60 | git -C \"$0\" cat-file --batch", repo},
                                 testing::environWith({{"GIT_CONFIG_NOSYSTEM", "1"}}), tmp / "git.out", tmp / "git.err");
  ASSERT_TRUE(testing::eventually(
      [&] {
        for (const auto& e : fs::directory_iterator("/proc")) {
          std::error_code err;
          if (fs::read_symlink(e.path() / "cwd", err) == fs::path(repo) &&
              testing::readFile(e.path() / "comm") == "git\n") {
            return true;
          }
        }
        return false;
      },
      10s));
  EXPECT_EQ(removeObjectLeftovers(repo + "/.git", repo), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(keep));
  EXPECT_FALSE(fs::exists(repo + "/.git/objects/pack/tmp_pack_Q9"));
}

}  // namespace
}  // namespace kavro::git
