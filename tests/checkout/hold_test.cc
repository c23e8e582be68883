#include "checkout/hold.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "base/observe.h"
#include "base/text.h"
#include "tests/support/process.h"
#include "tests/support/recording_observer.h"
#include "tests/support/scope_guard.h"
#include "tests/support/temp_dir.h"

namespace kavro::checkout {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// The test's own command as /proc shows it (its first argument).
std::string ownCommand() {
  const std::string cmdline = testing::readFile("/proc/self/cmdline");
  return cmdline.substr(0, cmdline.find('\0'));
}

// The text of a checkout held by `holder`.
std::string inUse(const std::string& repo, const std::string& lock, const std::string& holder) {
  return "checkout " + repo + " is in use: " + lock + " is locked by " + holder +
         "; this worker takes it over once that process ends";
}

TEST(CheckoutDir, OneHolderAtATimeNamedAsWhatItIs) {
  testing::TempDir tmp;
  const std::string repo = tmp / "ws/projects/p1";
  auto first = CheckoutDir::open(repo);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The lock is the directory's own: it is made, and left empty for a clone.
  const std::string lock = repo;
  EXPECT_TRUE(fs::is_directory(repo));
  EXPECT_TRUE(fs::is_empty(repo));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "ws/projects"), fs::directory_iterator()), 1)
      << "nothing stands beside the checkout";

  // flock belongs to the open file, so a second open in this process is refused like another worker's.
  auto second = CheckoutDir::open(repo);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            inUse(repo, lock, "process " + std::to_string(::getpid()) + " (" + ownCommand() + ")"));
  first = fail(Error(ErrorKind::Internal, "released"));
  EXPECT_TRUE(CheckoutDir::open(repo).has_value()) << "closing the directory's descriptor releases the checkout";

  // Another process holds it, under a record that names some other process:
  // the holder is named as what it is, never as what the record claims.
  // Without -n: a probe below that holds the lock for a moment must not make it give up.
  testing::BackgroundProcess holder({"flock", lock, "sleep", "60"}, testing::environWith({}), tmp / "holder.out",
                                    tmp / "holder.err");
  ASSERT_TRUE(testing::eventually([&] { return !CheckoutDir::open(repo).has_value(); }, 5s));
  fs::create_directories(repo + "/.git");
  std::ofstream(repo + "/.git/kavro-git", std::ios::trunc) << "kavro-git record 1\npid 1\nwork none\n";
  const auto held = CheckoutDir::open(repo);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().message(), inUse(repo, lock, "process " + std::to_string(holder.pid()) + " (flock)"));
  EXPECT_EQ(held.error().kind(), ErrorKind::Unavailable);

  // A holder that dies releases it too: the kernel drops the flock with the process.
  holder.killGroup(SIGKILL);
  EXPECT_TRUE(testing::eventually([&] { return CheckoutDir::open(repo).has_value(); }, 5s));
}

// The record is the worker's alone: made 0600, and an older one that others
// could read (and so lock) is narrowed to 0600 when it is taken.
TEST(CheckoutDir, TheRecordIsPrivateToTheWorkersUser) {
  testing::TempDir tmp;
  const std::string repo = tmp / "repo";
  const std::string record = repo + "/.git/kavro-git";
  fs::create_directories(repo + "/.git");
  auto mode = [&] {
    struct stat st{};
    EXPECT_EQ(::lstat(record.c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  {
    // The umask is the whole process's: the tests after this one must not make their files with 0.
    const mode_t before = ::umask(0);
    testing::ScopeGuard restore([&] { ::umask(before); });
    ASSERT_TRUE(CheckoutDir::open(repo).has_value());
  }
  EXPECT_EQ(mode(), 0600u) << "a new record";

  std::ofstream(record, std::ios::trunc) << "kavro-git record 1\npid 7\nwork update\n";
  fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read | fs::perms::others_write);
  auto co = CheckoutDir::open(repo);
  ASSERT_TRUE(co.has_value()) << co.error().message();
  EXPECT_EQ(mode(), 0600u) << "an older record, taken";
  EXPECT_EQ(co->unfinished().work, Work::Update) << "and still read";
}

// `work` run in a child process that takes the ids of user `uid`, as a
// worker of that user; what it returns, or why it could not run.
std::string runAs(uid_t uid, const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
    const std::string text = work();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// CheckoutDir::open run by a worker of user `uid`; its error text, or "opened".
std::string openAs(uid_t uid, const std::string& repo) {
  return runAs(uid, [&] {
    const auto co = CheckoutDir::open(repo);
    return co ? std::string("opened") : co.error().message();
  });
}

// A record the worker did not make itself is not trusted: not another user's
// (planted in a directory others can write, where it could name work to
// "repair" or forge a verified mark), not a second name of another file, not
// a link, not anything but a regular file. The checkout is refused with a
// text that says what is wrong and what to do, and the record is neither
// read nor changed.
TEST(CheckoutDir, ARecordTheWorkerDidNotMakeIsRefusedUntouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant files as another user";
  testing::TempDir tmp;
  // Others may look up paths below the test's directory, as in a shared one.
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string planted = "kavro-git record 1\npid 1\nwork clone\nverified forged\n";
  auto asNobody = [](const std::string& script) {
    const auto r = testing::runProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh",
                                        "-c", script},
                                       testing::environWith({}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& record)> plant;
    std::string problem;
    uid_t worker = 0;
  };
  const std::string advice = "; the worker does not trust it and has touched nothing: remove it";
  const std::string shared = ", and keep the checkout where no other user can write";
  const Case cases[] = {
      {"another user's, in a sticky directory every user can write",
       [&](const std::string& dir, const std::string& record) {
         fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
         asNobody("printf '" + planted + "' > " + record);
       },
       "is owned by user 65534, not by this worker's user 0" + advice + shared},
      {"another user's, in the worker's own directory",
       [&](const std::string&, const std::string& record) {
         std::ofstream(record) << planted;
         ASSERT_EQ(::chown(record.c_str(), kNobody, kNobody), 0);
       },
       "is owned by user 65534, not by this worker's user 0" + advice + shared},
      // Open for writing, it fails as fs.protected_regular makes it fail for a
      // file of another user's in a sticky directory: the same text, not the errno.
      {"another user's, that the worker may not open",
       [&](const std::string& dir, const std::string& record) {
         fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
         std::ofstream(record) << planted;
         fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write);
       },
       "is owned by user 0, not by this worker's user 65534" + advice + shared, kNobody},
      {"a second name of another file",
       [&](const std::string& dir, const std::string& record) {
         std::ofstream(dir + "/elsewhere") << planted;
         fs::create_hard_link(dir + "/elsewhere", record);
       },
       "has 2 hard links" + advice},
      {"a symbolic link",
       [&](const std::string& dir, const std::string& record) {
         std::ofstream(dir + "/elsewhere") << planted;
         fs::create_symlink(dir + "/elsewhere", record);
       },
       "is a symbolic link" + advice},
      {"a FIFO",
       [&](const std::string&, const std::string& record) { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); },
       "is not a regular file" + advice},
      {"a directory",
       [&](const std::string&, const std::string& record) { fs::create_directory(record); },
       "is not a regular file" + advice},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repo = tmp / ("case" + std::to_string(n++)) + "/p1";
    const std::string dir = repo + "/.git";
    fs::create_directories(dir);
    const std::string record = dir + "/kavro-git";
    ASSERT_NO_FATAL_FAILURE(c.plant(dir, record));
    struct stat before{};
    ASSERT_EQ(::lstat(record.c_str(), &before), 0);
    const std::string text = c.worker == 0 ? [&] {
      const auto co = CheckoutDir::open(repo);
      if (!co) {
        EXPECT_EQ(co.error().kind(), ErrorKind::FailedPrecondition) << "a planted record stands in the way";
      }
      return co ? std::string("opened") : co.error().message();
    }()
                                           : openAs(c.worker, repo);
    EXPECT_EQ(text, "checkout " + repo + " is refused: its record " + record + " " + c.problem);
    struct stat after{};
    ASSERT_EQ(::lstat(record.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    if (S_ISREG(before.st_mode)) {
      EXPECT_EQ(testing::readFile(record), planted);
    }
    EXPECT_FALSE(fs::exists(record + ".new")) << "no record was written";
  }
}

// The lock is keyed on the checkout directory itself: a path through a link
// to its parent, a link to the checkout itself, a bind mount of the checkout
// or of its parent and the real path all take one lock and meet one record,
// the one in the directory's git directory. Nothing is written beside any
// of these paths.
TEST(CheckoutDir, EveryPathToOneCheckoutTakesOneLockAndMeetsOneRecord) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "real/projects/p1/.git");
  fs::create_directories(tmp / "other");
  fs::create_directory_symlink(tmp / "real", tmp / "linked-workspace");
  fs::create_directory_symlink(tmp / "real/projects/p1", tmp / "other/p1");
  fs::create_directory_symlink(tmp / "real/projects", tmp / "linked-projects");
  const std::string real = tmp / "real/projects/p1";
  std::vector<std::string> aliases = {tmp / "linked-workspace/projects/p1", tmp / "other/p1",
                                      tmp / "linked-projects/p1", tmp / "linked-projects/../projects/p1"};
  // Bind mounts: another parent (and another real path) for the same directory.
  std::vector<std::string> mounts;
  testing::ScopeGuard unmount([&] {
    for (const auto& m : mounts) EXPECT_EQ(::umount2(m.c_str(), MNT_DETACH), 0) << m << ": " << std::strerror(errno);
  });
  if (::geteuid() == 0) {
    for (const auto& [from, to] : {std::pair{real, tmp / "bound/p1"}, std::pair{tmp / "real/projects", tmp / "bound-projects"}}) {
      fs::create_directories(to);
      ASSERT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0) << to << ": " << std::strerror(errno);
      mounts.push_back(to);
    }
    aliases.push_back(tmp / "bound/p1");
    aliases.push_back(tmp / "bound-projects/p1");
  }
  int n = 0;
  for (const auto& held : aliases) {
    SCOPED_TRACE("held as " + held);
    auto co = CheckoutDir::open(held);
    ASSERT_TRUE(co.has_value()) << co.error().message();
    if (held.find("bound") == std::string::npos) {
      EXPECT_EQ(co->dir(), real) << "git works where the lock was taken";
    }
    for (const auto& other : aliases) {
      SCOPED_TRACE("taken as " + other);
      const auto second = CheckoutDir::open(other);
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(second.error().kind(), ErrorKind::Unavailable) << second.error().message();
    }
    EXPECT_FALSE(CheckoutDir::open(real).has_value());
    // What one path records, every other path reads.
    co->setVerified(std::to_string(++n) + " mark");
    co = fail(Error(ErrorKind::Internal, "released"));
    for (const auto& other : aliases) {
      SCOPED_TRACE("read as " + other);
      EXPECT_EQ(CheckoutDir::open(other)->verified(), std::to_string(n) + " mark");
    }
  }
  EXPECT_NE(testing::readFile(real + "/.git/kavro-git").find("\nverified " + std::to_string(n) + " mark\n"),
            std::string::npos);
  for (const char* beside : {"real/projects/.p1.kavro-git", "other/.p1.kavro-git", "bound/.p1.kavro-git"}) {
    EXPECT_FALSE(fs::exists(tmp / beside)) << beside;
  }
  EXPECT_FALSE(fs::exists(tmp / "projects"));

  // A checkout not made yet under a linked parent: made where the link leads.
  auto fresh = CheckoutDir::open(tmp / "linked-projects/p2");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(fresh->dir(), tmp / "real/projects/p2");
  EXPECT_TRUE(fs::is_directory(tmp / "real/projects/p2"));
  EXPECT_FALSE(CheckoutDir::open(tmp / "real/projects/p2").has_value());
}

// A record an older worker kept beside the checkout is taken over once: what
// it names stays unfinished, and it is gone from beside the checkout.
TEST(CheckoutDir, AnOlderWorkersRecordBesideTheCheckoutIsTakenOverOnce) {
  testing::TempDir tmp;
  const std::string repo = tmp / "repo";
  const std::string a(40, 'a'), b(40, 'b');
  fs::create_directories(repo + "/.git");
  const std::string old = tmp / ".repo.kavro-git";
  std::ofstream(old) << "kavro-git record 1\npid 7\nwork checkout\nfrom " << a << "\nto " << b
                     << "\nsince 17.000000005\nuntouched 9f\npost-sync " << b << " " << a << "\n";
  fs::permissions(old, fs::perms::owner_read | fs::perms::owner_write);
  {
    auto co = CheckoutDir::open(repo);
    ASSERT_TRUE(co.has_value()) << co.error().message();
    EXPECT_EQ(co->unfinished(), (Unfinished{Work::Checkout, a, b, "17.000000005", "9f"}));
    EXPECT_EQ(co->postSync(), (PostSyncPending{b, a}));
  }
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(CheckoutDir::open(repo)->unfinished().work, Work::Checkout) << "now in the checkout's own record";

  // One the worker would not trust is neither read nor removed.
  fs::remove(repo + "/.git/kavro-git");
  std::ofstream(tmp / "elsewhere") << "kavro-git record 1\npid 7\nwork update\n";
  fs::create_hard_link(tmp / "elsewhere", old);
  auto co = CheckoutDir::open(repo);
  ASSERT_TRUE(co.has_value()) << co.error().message();
  EXPECT_EQ(co->unfinished().work, Work::None);
  EXPECT_TRUE(fs::exists(old));
}

// While held, the path may come to lead to another directory: the checkout
// removed, or moved away and made again. No step of work begins there while
// the hold is the old directory's; the next cycle's keepHold takes the new
// one (whose record is its own), or names who holds it. A record removed
// from the held checkout is written again with the hold's state.
TEST(CheckoutDir, AHoldFollowsItsDirectoryNotThePath) {
  testing::TempDir tmp;
  const std::string repo = tmp / "repo";
  const std::string record = repo + "/.git/kavro-git";
  const std::string a(40, 'a'), b(40, 'b');
  fs::create_directories(repo + "/.git");
  auto co = CheckoutDir::open(repo);
  ASSERT_TRUE(co.has_value());
  ASSERT_TRUE(co->begin(Work::Checkout, a, b).has_value());  // cut short: left unfinished
  co->setVerified(a + " mark");
  ASSERT_TRUE(co->keepHold().has_value());

  fs::remove(record);
  ASSERT_TRUE(co->keepHold().has_value());
  const std::string text = testing::readFile(record);
  EXPECT_NE(text.find("\nwork checkout\nfrom " + a + "\nto " + b + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nverified " + a + " mark\n"), std::string::npos) << text;
  EXPECT_FALSE(CheckoutDir::open(repo).has_value()) << "still held";

  // Moved away and made again: a new directory at the path.
  fs::rename(repo, tmp / "repo.old");
  fs::create_directories(repo + "/.git");
  const auto step = co->begin(Work::Update);
  ASSERT_FALSE(step.has_value()) << "no work in a directory the hold does not hold";
  EXPECT_EQ(step.error().message(), "checkout " + repo +
                                        " is no longer the directory this worker holds (removed or replaced); it is "
                                        "taken again at the next cycle");
  {
    // Another worker takes the new directory meanwhile: this hold cannot.
    auto other = CheckoutDir::open(repo);
    ASSERT_TRUE(other.has_value()) << other.error().message();
    const Status lost = co->keepHold();
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().message(), inUse(repo, repo, "process " + std::to_string(::getpid()) + " (" + ownCommand() + ")"));
  }
  co = CheckoutDir::open(tmp / "repo.old");
  ASSERT_TRUE(co.has_value()) << "the old directory is let go with the hold";
  EXPECT_EQ(co->unfinished().work, Work::Checkout) << "and keeps its own record";

  // Removed while held, with no other worker: taken again as it is made anew.
  auto held = CheckoutDir::open(repo);
  ASSERT_TRUE(held.has_value());
  fs::remove_all(repo);
  ASSERT_FALSE(held->begin(Work::Clone).has_value());
  ASSERT_TRUE(held->keepHold().has_value());
  EXPECT_TRUE(fs::is_directory(repo));
  EXPECT_EQ(held->unfinished().work, Work::None) << "a new directory: nothing of the old one's is left to repair";
  EXPECT_TRUE(held->begin(Work::Clone).has_value());
  EXPECT_FALSE(CheckoutDir::open(repo).has_value());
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
    fs::remove(repo + "/.git/kavro-git");
    fs::create_directories(repo + "/.git");
    {
      auto co = CheckoutDir::open(repo);
      ASSERT_TRUE(co.has_value());
      for (const auto& s : c.steps) {
        auto step = co->begin(s.work, a, b);
        ASSERT_TRUE(step.has_value());
        if (s.done) step->done();
      }
    }
    auto co = CheckoutDir::open(repo);
    ASSERT_TRUE(co.has_value());
    Unfinished left = co->unfinished();
    EXPECT_EQ(left.since.empty(), left.work != Work::Checkout) << "a checkout keeps when it began";
    left.since.clear();
    EXPECT_EQ(left, c.left);
  }
}

TEST(CheckoutDir, TheRecordIsVersionedAndOlderOnesStillRead) {
  testing::TempDir tmp;
  const std::string repo = tmp / "repo";
  const std::string record = repo + "/.git/kavro-git";
  const std::string a(40, 'a'), b(40, 'b');
  fs::create_directories(repo + "/.git");
  {
    auto co = CheckoutDir::open(repo);
    auto step = co->begin(Work::Checkout, "", b);
    ASSERT_TRUE(step.has_value());
    co->setVerified(b + " \"signers\"");
  }
  const std::string text = testing::readFile(record);
  const std::string since = text.substr(text.find("since ") + 6, text.find('\n', text.find("since ")) - text.find("since ") - 6);
  EXPECT_EQ(text, "kavro-git record 1\npid " + std::to_string(::getpid()) + "\nwork checkout\nfrom \nto " + b +
                      "\nsince " + since + "\nuntouched \nverified " + b + " \"signers\"\n");
  const auto began = sinceTime(since);
  ASSERT_TRUE(began.has_value()) << since;
  EXPECT_LE(std::abs(began->first - static_cast<long long>(std::time(nullptr))), 5);
  for (const char* bad : {"", "12", "12.5", "x.000000000", "1.00000000a", "1234567890123456789.000000000"}) {
    EXPECT_FALSE(sinceTime(bad).has_value()) << bad;
  }
  struct Case {
    const char* name;
    std::string text;
    Unfinished left;
    std::string verified;
  };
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

TEST(CheckoutDir, APendingPostSyncRunIsKeptAcrossHoldsUntilCleared) {
  testing::TempDir tmp;
  const std::string repo = tmp / "repo";
  const std::string record = repo + "/.git/kavro-git";
  const std::string a(40, 'a'), b(40, 'b'), c(64, 'c');
  fs::create_directories(repo + "/.git");
  {
    auto co = CheckoutDir::open(repo);
    ASSERT_TRUE(co.has_value());
    ASSERT_TRUE(co->setPostSync({b, a}).has_value());
    // Steps and verification rewrite the record; the pending run stays in it.
    auto step = co->begin(Work::Checkout, a, b);
    ASSERT_TRUE(step.has_value());
    step->done();
  }
  EXPECT_NE(testing::readFile(record).find("\npost-sync " + b + " " + a + "\n"), std::string::npos);
  {
    auto co = CheckoutDir::open(repo);  // the next start
    ASSERT_TRUE(co.has_value());
    EXPECT_EQ(co->postSync(), (PostSyncPending{b, a}));
    co->setVerified(b + " mark");
    fs::remove(record);  // a record removed under a hold is made again with it
    ASSERT_TRUE(co->keepHold().has_value());
    EXPECT_EQ(co->postSync(), (PostSyncPending{b, a}));
    ASSERT_TRUE(co->setPostSync({}).has_value());
  }
  {
    auto co = CheckoutDir::open(repo);
    ASSERT_TRUE(co.has_value());
    EXPECT_EQ(co->postSync(), PostSyncPending{});
    EXPECT_EQ(testing::readFile(record).find("post-sync"), std::string::npos);
  }
  struct Case {
    const char* name;
    std::string line;
    PostSyncPending want;
  };
  const Case cases[] = {
      {"after a move", "post-sync " + b + " " + a, {b, a}},
      {"after a clone", "post-sync " + b + " ", {b, ""}},
      {"SHA-256", "post-sync " + c + " " + c, {c, c}},
      // A line that names no commit runs nothing.
      {"no previous field", "post-sync " + b, {}},
      {"not an object id", "post-sync HEAD~1 " + a, {}},
      {"upper case", "post-sync " + std::string(40, 'B') + " ", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::ofstream(record, std::ios::trunc) << "kavro-git record 1\npid 7\nwork none\n" << k.line << "\n";
    auto co = CheckoutDir::open(repo);
    ASSERT_TRUE(co.has_value());
    EXPECT_EQ(co->postSync(), k.want);
  }
}

// The verified mark names the trust's files, whose paths may each be as long
// as a path can be: a record that holds such a mark is still read whole, its
// pending run too, on the next start.
TEST(CheckoutDir, ARecordWithTheLongestMarkIsReadWhole) {
  testing::TempDir tmp;
  const std::string repo = tmp / "repo";
  const std::string a(40, 'a'), b(40, 'b');
  fs::create_directories(repo + "/.git");
  // Two paths of PATH_MAX, quoted: what a mark of the longest trust settings holds.
  const std::string path = "/" + std::string(4094, 'p');
  const std::string mark = b + " " + quote(path) + " " + quote(path) + " sha256:" + std::string(64, 'd');
  {
    auto co = CheckoutDir::open(repo);
    ASSERT_TRUE(co.has_value());
    co->setVerified(mark);
    ASSERT_TRUE(co->setPostSync({b, a}).has_value());
  }
  auto co = CheckoutDir::open(repo);
  ASSERT_TRUE(co.has_value());
  EXPECT_EQ(co->postSync(), (PostSyncPending{b, a})) << "the pending run is lost";
  EXPECT_EQ(co->verified(), mark);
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
  { ASSERT_TRUE(CheckoutDir::open(repo)->begin(Work::Update).has_value()); }
  auto co = CheckoutDir::open(repo);
  ASSERT_EQ(co->unfinished().work, Work::Update);

  // One of them held open by a running process: it stays, the recovery fails naming the holder.
  const std::string held = repo + "/.git/index.lock";
  testing::FileHolder holder(held, tmp.path());
  // Named as what it is once the shell has become the sleep.
  ASSERT_TRUE(holder.holding());
  const Status refused = co->recover();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "checkout is locked: " + held + " is held open by process " +
                                           std::to_string(holder.pid()) + " (sleep)");
  EXPECT_TRUE(fs::exists(held));
  holder.killGroup(SIGKILL);

  ASSERT_TRUE(co->recover().has_value());
  for (const auto& s : stale) EXPECT_FALSE(fs::exists(repo + "/.git/" + s)) << s;
  EXPECT_TRUE(fs::exists(repo + "/.git/config")) << "only lock files go";
  EXPECT_EQ(co->unfinished().work, Work::None) << "a cut-short fetch left nothing else to repair";
}

TEST(CheckoutDir, RecoveryFromACutShortCloneRemovesOnlyTheClonesDirectory) {
  testing::TempDir tmp;
  const std::string repo = tmp / "repo";
  fs::create_directories(repo + "/.kavro-git-clone/.git/objects");
  std::ofstream(repo + "/.kavro-git-clone/.git/half-written") << "x";
  { ASSERT_TRUE(CheckoutDir::open(repo)->begin(Work::Clone).has_value()); }
  std::ofstream(repo + "/put-there-since.txt") << "the operator's";
  auto co = CheckoutDir::open(repo);
  ASSERT_EQ(co->unfinished().work, Work::Clone);
  ASSERT_TRUE(co->recover().has_value());
  EXPECT_FALSE(fs::exists(repo + "/.kavro-git-clone"));
  EXPECT_EQ(testing::readFile(repo + "/put-there-since.txt"), "the operator's");
  EXPECT_EQ(co->unfinished().work, Work::None);
}

// What a fetch or a repack cut short left among the objects (see
// git/locks.h for which files those are) is removed by the recovery of
// unfinished work, whichever work that was; with nothing unfinished, the
// recovery touches nothing.
TEST(CheckoutDir, RecoveryOfUnfinishedWorkRemovesWhatACutShortFetchLeftAmongTheObjects) {
  const struct {
    Work work;
    bool removed;
    Work after;
  } cases[] = {
      {Work::Update, true, Work::None},
      {Work::Checkout, true, Work::Checkout},  // the tree stays to repair
      {Work::None, false, Work::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(workName(c.work));
    testing::TempDir tmp;
    const std::string repo = tmp / "repo";
    const std::string pack = repo + "/.git/objects/pack";
    fs::create_directories(pack);
    std::ofstream(pack + "/tmp_pack_Xa1b2C") << "partial";
    std::ofstream(pack + "/pack-" + std::string(40, '5') + ".keep") << "release 4.2\n";
    if (c.work != Work::None) {
      ASSERT_TRUE(CheckoutDir::open(repo)->begin(c.work).has_value());
    }
    auto co = CheckoutDir::open(repo);
    ASSERT_EQ(co->unfinished().work, c.work);
    const Status recovered = co->recover();
    ASSERT_TRUE(recovered.has_value()) << recovered.error().message();
    EXPECT_EQ(fs::exists(pack + "/tmp_pack_Xa1b2C"), !c.removed);
    EXPECT_TRUE(fs::exists(pack + "/pack-" + std::string(40, '5') + ".keep")) << "the operator's keep stays";
    EXPECT_EQ(co->unfinished().work, c.after);
  }
}

// A leftover the worker may not remove (its directory another user's) is
// noticed, and the recovery goes on: the checkout is never held back by it.
TEST(CheckoutDir, ALeftoverThatCannotBeRemovedIsNoticedAndTheRecoveryGoesOn) {
  testing::TempDir tmp;
  const std::string repo = tmp / "ws/repo";
  const std::string pack = repo + "/.git/objects/pack";
  fs::create_directories(pack);
  std::ofstream(pack + "/tmp_pack_Kq2") << "partial";
  testing::sh("chmod 755 " + tmp.path() + " && chown -R nobody: " + tmp.path() + "/ws && chown root: " + pack);
  const std::string said = runAs(kNobody, [&] {
    { (void)CheckoutDir::open(repo)->begin(Work::Update); }
    auto co = CheckoutDir::open(repo);
    if (!co) return co.error().message();
    testing::RecordingObserver watcher;
    observe::Installed installed(watcher);
    const Status recovered = co->recover();
    std::string text = recovered ? "recovered, " + std::string(workName(co->unfinished().work)) + " unfinished"
                                 : recovered.error().message();
    for (const auto& [kind, notice] : watcher.notices) text += "\n" + kind + ": " + notice;
    return text;
  });
  EXPECT_EQ(said, "recovered, none unfinished\nrecovery: remove " + pack + "/tmp_pack_Kq2: permission denied");
  EXPECT_TRUE(fs::exists(pack + "/tmp_pack_Kq2"));
}

TEST(CheckoutDir, GitDirFollowsAGitFile) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "repo");
  fs::create_directories(tmp / "real-git-dir/refs");
  std::ofstream(tmp / "repo/.git") << "gitdir: ../real-git-dir\n";
  { ASSERT_TRUE(CheckoutDir::open(tmp / "repo")->begin(Work::Update).has_value()); }
  auto co = CheckoutDir::open(tmp / "repo");
  EXPECT_EQ(co->gitDir(), tmp / "real-git-dir");
  EXPECT_EQ(co->recordPath(), tmp / "real-git-dir/kavro-git");
  EXPECT_EQ(co->unfinished().work, Work::Update) << "the record is found where the git file points";
  // The recovery works there too.
  std::ofstream(tmp / "real-git-dir/index.lock") << "";
  ASSERT_TRUE(co->recover().has_value());
  EXPECT_FALSE(fs::exists(tmp / "real-git-dir/index.lock"));
  EXPECT_FALSE(fs::exists(tmp / "repo/kavro-git"));
}

// A ".git" that is neither a directory nor a file (a FIFO planted there) is
// read without waiting for a writer: the hold is taken, with no git
// directory and so no record.
TEST(CheckoutDir, AGitFileThatIsAFifoIsNotWaitedOn) {
  testing::TempDir tmp;
  const std::string repo = tmp / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(::mkfifo((repo + "/.git").c_str(), 0600), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto co = CheckoutDir::open(repo);
    ::_exit(!co ? 1 : co->gitDir() == repo + "/.git" && co->unfinished().work == Work::None ? 0 : 2);
  }
  int status = -1;
  const bool ended = testing::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10s);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_TRUE(ended) << "the hold waits on the FIFO";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}


// A step ends done when its work succeeded, or when git failed by itself
// and the caller says such a failure leaves nothing; a git killed or stopped
// at a limit leaves its work unfinished whatever the caller says. A cancel
// alone (before git started, or as it ended by itself) is no cut: git ended
// on its own. `abandoned` takes every cancel for one, as the decisions that
// tell git's answer from an interrupted command must.
TEST(CheckoutDir, AStepEndsDoneOnlyWhenItsWorkLeftNothing) {
  testing::TempDir tmp;
  const std::string repo = tmp / "repo";
  fs::create_directories(repo + "/.git");
  const Error exited(ErrorKind::ExitStatus, "exit status 1", 1);
  const Error killed(ErrorKind::Signaled, "signal: killed", 9);
  const Error timedOut(ErrorKind::DeadlineExceeded, "timed out after 1s");
  struct Case {
    const char* name;
    std::optional<Error> failure;  // nullopt: the work succeeded
    bool leftNothing;
    bool done;
    bool abandoned;
  };
  const Case cases[] = {
      {"succeeded", std::nullopt, false, true, false},
      {"git failed by itself, leaving nothing", exited, true, true, false},
      {"git failed by itself, perhaps after it wrote", exited, false, false, false},
      {"git killed", Error::wrap(ErrorKind::ExitStatus, "git fetch: partial: signal: killed", killed), true, false, true},
      {"git stopped at a limit", Error::wrap(ErrorKind::DeadlineExceeded, "git fetch: timed out", timedOut), true,
       false, true},
      {"cancelled before git started", canceledError(), true, true, true},
      {"cancelled, git killed", Error::wrap(ErrorKind::Cancelled, "signal: killed", killed), true, false, true},
      {"cancelled as git ended by itself", Error::wrap(ErrorKind::Cancelled, "exit status 1", exited), true, true,
       true},
      {"another failure, leaving nothing", Error(ErrorKind::Os, "rename a to b: no space left on device"), true, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(repo + "/.git/kavro-git");
    for (const bool valued : {false, true}) {
      {
        auto co = CheckoutDir::open(repo);
        ASSERT_TRUE(co.has_value());
        auto step = co->begin(Work::Update);
        ASSERT_TRUE(step.has_value());
        if (valued) {
          Result<std::string> outcome = c.failure ? Result<std::string>(fail(*c.failure)) : std::string("said");
          const Result<std::string> ended = step->finish(std::move(outcome), c.leftNothing);
          ASSERT_EQ(ended.has_value(), !c.failure);
          if (ended) { EXPECT_EQ(*ended, "said") << "the value passes through"; }
        } else {
          const Status ended = step->finish(c.failure ? Status(fail(*c.failure)) : ok(), c.leftNothing);
          ASSERT_EQ(ended.has_value(), !c.failure);
          if (!ended) { EXPECT_EQ(ended.error().message(), c.failure->message()); }
        }
      }
      auto co = CheckoutDir::open(repo);
      ASSERT_TRUE(co.has_value());
      EXPECT_EQ(co->unfinished().work, c.done ? Work::None : Work::Update) << (valued ? "a value" : "a status");
    }
    if (c.failure) { EXPECT_EQ(CheckoutDir::Step::abandoned(*c.failure), c.abandoned); }
  }
}

}  // namespace
}  // namespace kavro::checkout
