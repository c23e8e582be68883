#include "checkout/checkout.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "base/observe.h"
#include "base/text.h"
#include "git/askpass.h"
#include "tests/support/git_fixture.h"
#include "tests/support/process.h"
#include "tests/support/recording_observer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/token_flow.h"

namespace kavro::checkout {

using git::setAskpassProgram;
namespace {

namespace fs = std::filesystem;
using testing::GitOrigin;
using testing::ScopedEnv;
using testing::sh;
using testing::TempDir;
using namespace std::chrono_literals;

std::string chomp(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The operations on a checkout taken for the one call, as a cycle takes it.
Status ensure(const CancelToken& ctx, const std::string& dir, const std::string& url) {
  auto co = CheckoutDir::open(dir);
  if (!co) return fail(co.error());
  return ensureRepo(ctx, *co, url);
}
Status checkoutAt(const CancelToken& ctx, const std::string& dir, const std::string& sha) {
  auto id = commitId(sha);
  if (!id) return fail(id.error());
  auto co = CheckoutDir::open(dir);
  if (!co) return fail(co.error());
  return checkoutRevision(ctx, *co, *id);
}

// Real git against local bare repositories, with a private HOME so the host's
// git configuration plays no part.
class CheckoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    git_ = std::make_unique<testing::PrivateGit>(tmp);
    // git's askpass is the worker's program, not this test's.
    setAskpassProgram(std::string(KAVRO_BINARY_DIR) + "/kavro-git");
    origin = std::make_unique<GitOrigin>(tmp.path());
  }
  std::string git(const std::string& dir, const std::string& args) {
    return chomp(sh(testing::gitCmd() + " -C " + dir + " " + args));
  }

  TempDir tmp;
  CancelToken ctx;
  std::unique_ptr<GitOrigin> origin;
  std::unique_ptr<testing::PrivateGit> git_;
};

// Hears what the worker tells, and once the fetch has ended, sets `limits`
// for the commands after it (until it goes): the clone and the fetch run
// under the generous limits however slow a busy machine makes them, and the
// housekeeping after the fetch meets the short limits under test.
// `atFetchEnd` runs at that moment too.
class LimitsAfterTheFetch : public testing::RecordingObserver {
 public:
  using Limits = std::vector<std::pair<const char*, std::string>>;  // variable, value
  explicit LimitsAfterTheFetch(Limits limits, std::function<void()> atFetchEnd = {})
      : limits_(std::move(limits)), atFetchEnd_(std::move(atFetchEnd)) {}

  void gitCommand(std::string_view command, observe::GitResult result) override {
    RecordingObserver::gitCommand(command, result);
    if (command != "fetch") return;
    for (const auto& [name, value] : limits_) set_.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
    if (atFetchEnd_) atFetchEnd_();
  }

 private:
  Limits limits_;
  std::function<void()> atFetchEnd_;
  std::vector<std::unique_ptr<ScopedEnv>> set_;
};

TEST_F(CheckoutTest, HousekeepingAfterAFetchEndsWithTheFetch) {
  // Every fetch keeps its pack, and two packs are enough for git's automatic gc.
  std::ofstream(tmp / "home/.gitconfig") << "[gc]\n\tautoPackLimit = 1\n[transfer]\n\tunpackLimit = 1\n";
  const std::string repo = tmp / "ws/p1";
  ASSERT_TRUE(ensure(ctx, repo, origin->bare()).has_value());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 3; ++i) origin->commit("change " + std::to_string(round) + "." + std::to_string(i));
    ASSERT_TRUE(checkoutAt(ctx, repo, origin->head()).has_value());
    // A gc that detached itself would still run here, holding the checkout's
    // lock (inherited), outside every limit of the fetch that started it.
    auto again = CheckoutDir::open(repo);
    EXPECT_TRUE(again.has_value()) << again.error().message();
    EXPECT_FALSE(fs::exists(repo + "/.git/gc.pid"));
    EXPECT_FALSE(fs::exists(repo + "/.git/objects/maintenance.lock"));
  }
  EXPECT_EQ(git(repo, "count-objects -v | sed -n 's/^packs: //p'"), "1") << "the gc did run";
}

// A repack reads the packs through mapped memory: no read or write call
// shows it working. The housekeeping a fetch would run at its end (a
// pre-auto-gc hook that sleeps stands in for a long one) runs as a command of
// its own, after the fetch, under the ceiling alone; one cut short at the
// ceiling is noticed, does not fail the checkout, and what it leaves is
// repaired next time.
TEST_F(CheckoutTest, HousekeepingRunsAfterTheFetchUnderTheCeilingAlone) {
  const std::string hooks = tmp / "hooks";
  fs::create_directories(hooks);
  std::ofstream(tmp / "home/.gitconfig") << "[gc]\n\tautoPackLimit = 1\n[transfer]\n\tunpackLimit = 1\n"
                                         << "[core]\n\thooksPath = " << hooks << "\n";
  const std::string ran = tmp / "gc-hook-ran";
  auto gcHookSleeps = [&](int seconds) {
    std::ofstream(hooks + "/pre-auto-gc") << "#!/bin/sh\necho >> " << ran << "\nsleep " << seconds << "\n";
    fs::permissions(hooks + "/pre-auto-gc", fs::perms::owner_all);
  };
  ScopedEnv stall("KAVRO_GIT_STALL_TIMEOUT", nullptr);
  ScopedEnv ceiling("KAVRO_GIT_TIMEOUT", "60s");
  using R = observe::GitResult;
  {
    SCOPED_TRACE("silent past the stall limit");
    gcHookSleeps(2);  // twice: maintenance asks, and then gc itself
    const std::string repo = tmp / "ws/quiet";
    // Over file://, the clone's objects come as a pack (not as links to the origin's loose objects).
    ASSERT_TRUE(ensure(ctx, repo, "file://" + origin->bare()).has_value());
    origin->commit("a pack of its own");
    fs::remove(ran);
    bool ranInTheFetch = true;
    LimitsAfterTheFetch watcher(LimitsAfterTheFetch::Limits{{"KAVRO_GIT_STALL_TIMEOUT", "1s"}},
                                [&] { ranInTheFetch = fs::exists(ran); });
    observe::Installed installed(watcher);
    const Status moved = checkoutAt(ctx, repo, origin->head());
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    EXPECT_FALSE(ranInTheFetch) << "the fetch ran the housekeeping";
    EXPECT_TRUE(fs::exists(ran)) << "no housekeeping asked for the gc";
    EXPECT_EQ(git(repo, "count-objects -v | sed -n 's/^packs: //p'"), "1") << "the gc did run";
    EXPECT_EQ(watcher.notices, (std::vector<std::pair<std::string, std::string>>{}));
    ASSERT_FALSE(watcher.git.empty());
    EXPECT_EQ(watcher.git.back(), std::make_pair(std::string("maintenance"), R::Ok));
    EXPECT_NE(std::find(watcher.git.begin(), watcher.git.end(), std::make_pair(std::string("fetch"), R::Ok)),
              watcher.git.end());
  }
  {
    SCOPED_TRACE("cut short at the ceiling");
    gcHookSleeps(30);
    const std::string repo = tmp / "ws/slow";
    ASSERT_TRUE(ensure(ctx, repo, "file://" + origin->bare()).has_value());
    origin->commit("another pack");
    LimitsAfterTheFetch watcher(LimitsAfterTheFetch::Limits{{"KAVRO_GIT_TIMEOUT", "2s"}});
    observe::Installed installed(watcher);
    const Status moved = checkoutAt(ctx, repo, origin->head());
    EXPECT_TRUE(moved.has_value()) << "the checkout is done all the same: " << moved.error().message();
    ASSERT_EQ(watcher.notices.size(), 1u);
    EXPECT_EQ(watcher.notices[0].first, "housekeeping");
    EXPECT_EQ(watcher.notices[0].second, "git maintenance run --auto: timed out after 2s");
    EXPECT_EQ(watcher.git.back(), std::make_pair(std::string("maintenance"), R::Timeout));
    EXPECT_EQ(currentGitSHA(repo), origin->head());
    // Left for good, the lock would skip every later housekeeping without a word.
    EXPECT_TRUE(fs::exists(repo + "/.git/objects/maintenance.lock"));

    gcHookSleeps(0);
    auto co = CheckoutDir::open(repo);
    ASSERT_TRUE(co.has_value());
    EXPECT_EQ(co->unfinished().work, Work::Update);
    ASSERT_TRUE(co->recover().has_value());
    EXPECT_FALSE(fs::exists(repo + "/.git/objects/maintenance.lock"));
    ASSERT_TRUE(checkoutRevision(ctx, *co, origin->head()).has_value());
    EXPECT_EQ(co->unfinished().work, Work::None);
    EXPECT_EQ(git(repo, "count-objects -v | sed -n 's/^packs: //p'"), "1") << "the gc did run";
  }
}

// A housekeeping run cut short (at the ceiling here; a killed worker does
// the same) while gc holds a lock that every later gc needs: strace holds it
// at the rename of that lock into place until the ceiling kills it. The next
// cycle removes what it left, and gc works again.
TEST_F(CheckoutTest, HousekeepingCutShortLeavesNoLockThatStopsTheNext) {
  std::ofstream(tmp / "home/.gitconfig") << "[gc]\n\tautoPackLimit = 1\n[transfer]\n\tunpackLimit = 1\n";
  fs::create_directories(tmp / "bin");
  const std::string shim = tmp / "bin/git";
  ScopedEnv path("PATH", (tmp / "bin:/usr/bin:/bin").c_str());
  const struct {
    const char* name;
    std::string lock;
  } cases[] = {
      {"the reflog's, taken by gc's reflog expiry before it repacks", "logs/HEAD.lock"},
      {"the commit-graph's, taken at gc's end", "objects/info/commit-graph.lock"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repo = tmp / ("ws/p" + std::to_string(++n));
    std::ofstream(shim) << "#!/bin/sh\n[ \"$1 $2\" = 'maintenance run' ] && exec strace -f -o /dev/null -e trace=rename "
                        << "-e inject=rename:delay_enter=30000000 -P " << repo << "/.git/" << c.lock
                        << " /usr/bin/git \"$@\"\nexec /usr/bin/git \"$@\"\n";
    fs::permissions(shim, fs::perms::owner_all);
    ASSERT_TRUE(ensure(ctx, repo, "file://" + origin->bare()).has_value());
    origin->commit("another pack " + std::to_string(n));
    {
      LimitsAfterTheFetch watcher(LimitsAfterTheFetch::Limits{{"KAVRO_GIT_TIMEOUT", "3s"}});
      observe::Installed installed(watcher);
      EXPECT_TRUE(checkoutAt(ctx, repo, origin->head()).has_value());
      ASSERT_EQ(watcher.notices.size(), 1u);
      EXPECT_EQ(watcher.notices[0].second, "git maintenance run --auto: timed out after 3s");
    }
    ASSERT_TRUE(fs::exists(repo + "/.git/" + c.lock));

    std::ofstream(shim) << "#!/bin/sh\nexec /usr/bin/git \"$@\"\n";
    auto co = CheckoutDir::open(repo);
    ASSERT_TRUE(co.has_value());
    EXPECT_EQ(co->unfinished().work, Work::Update);
    ASSERT_TRUE(co->recover().has_value());
    EXPECT_EQ(sh("find " + repo + "/.git -name '*.lock'"), "");
    testing::RecordingObserver watcher;
    observe::Installed installed(watcher);
    ASSERT_TRUE(checkoutRevision(ctx, *co, origin->head()).has_value());
    EXPECT_EQ(watcher.notices, (std::vector<std::pair<std::string, std::string>>{}));
    // --force: the killed gc's pid file may still name a zombie where nothing reaps orphans.
    sh(testing::gitCmd() + " -C " + repo + " gc --quiet --force");
  }
}

// A host whose name the resolver does not answer for: git's reflog entries
// need an address, and git must not wait on the resolver for one (seconds
// with nothing moved, which the stall watch would take for a remote gone
// quiet). Every git runs in a mount and host-name namespace of its own, under
// a host name that no hosts file names, with a resolver on loopback that takes
// every query and answers none.
TEST_F(CheckoutTest, SyncOnAHostWhoseNameNoResolverKnowsIsNoStall) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting over /etc/hosts and /etc/resolv.conf needs root";
  if (testing::runProcess({"/usr/bin/unshare", "--mount", "--uts", "true"}, testing::environWith({})).exitCode != 0) {
    GTEST_SKIP() << "no mount namespace can be made here (a chroot?)";
  }
  // The resolver: a socket on port 53 of a loopback address of its own that nobody reads.
  UniqueFd resolver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(resolver.valid());
  std::string address;
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 20 && address.empty(); ++attempt) {
    const std::string candidate = "127.83." + std::to_string(random() % 250 + 1) + "." + std::to_string(random() % 250 + 1);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    ASSERT_EQ(::inet_pton(AF_INET, candidate.c_str(), &at.sin_addr), 1);
    if (::bind(resolver.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) address = candidate;
  }
  ASSERT_FALSE(address.empty()) << "no loopback address left for the resolver";
  const std::string host = tmp / "host";
  fs::create_directories(host);
  std::ofstream(host + "/hosts") << "127.0.0.1 localhost\n";
  std::ofstream(host + "/resolv.conf") << "nameserver " << address << "\n";
  fs::create_directories(tmp / "bin");
  std::ofstream(tmp / "bin/git") << "#!/bin/sh\nexec /usr/bin/unshare --mount --uts /bin/sh -c '"
                                 << "mount --bind \"$0/hosts\" /etc/hosts && mount --bind \"$0/resolv.conf\" /etc/resolv.conf && "
                                 << "echo kavro-unnamed-host > /proc/sys/kernel/hostname && exec /usr/bin/git \"$@\"' "
                                 << host << " \"$@\"\n";
  fs::permissions(tmp / "bin/git", fs::perms::owner_all);
  ScopedEnv path("PATH", (tmp / "bin:/usr/bin:/bin").c_str());
  ScopedEnv stall("KAVRO_GIT_STALL_TIMEOUT", "1s");
  ScopedEnv ceiling("KAVRO_GIT_TIMEOUT", "60s");
  ScopedEnv email("EMAIL", nullptr);
  const struct {
    const char* name;
    std::string config;
    std::string signer;  // the address on the checkout's reflog entries
  } cases[] = {
      {"no address configured", "", "kavro-git@localhost"},
      {"the operator's address", "[user]\n\temail = ops@example.com\n", "ops@example.com"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(tmp / "home/.gitconfig") << c.config;
    const std::string repo = tmp / ("ws/p" + std::to_string(++n));
    const Status cloned = ensure(ctx, repo, "file://" + origin->bare());
    ASSERT_TRUE(cloned.has_value()) << cloned.error().message();
    origin->commit("change " + std::to_string(n));
    const Status moved = checkoutAt(ctx, repo, origin->head());
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    EXPECT_EQ(currentGitSHA(repo), origin->head());
    EXPECT_EQ(git(repo, "log -g -1 --format=%gE HEAD"), c.signer);
  }
}

// The worker holds its checkout's lock; git never gets it. A job that a hook
// leaves in the background ends with the command, and never held the lock.
TEST_F(CheckoutTest, AJobAHookLeavesBehindHoldsNothingOfTheWorkers) {
  const std::string hooks = tmp / "hooks";
  fs::create_directories(hooks);
  std::ofstream(tmp / "home/.gitconfig") << "[core]\n\thooksPath = " << hooks << "\n";
  testing::StrayProcesses strays;  // the job, should the command's end miss it
  std::ofstream(hooks + "/post-checkout") << "#!/bin/sh\n"
                                          << strays.exportLine() << "sleep 300 >/dev/null 2>&1 &\necho $! > "
                                          << (tmp / "job.pid") << "\n";
  fs::permissions(hooks + "/post-checkout", fs::perms::owner_all);
  const std::string repo = tmp / "ws/p1";
  ASSERT_TRUE(ensure(ctx, repo, origin->bare()).has_value());
  auto co = CheckoutDir::open(repo);
  ASSERT_TRUE(co.has_value());
  ASSERT_TRUE(checkoutRevision(ctx, *co, origin->head()).has_value());
  const pid_t job = std::stoi(testing::readFile(tmp / "job.pid"));

  struct stat lock;
  ASSERT_EQ(::stat(co->dir().c_str(), &lock), 0);
  std::vector<std::string> holders;
  for (const auto& p : fs::directory_iterator("/proc")) {
    const std::string pid = p.path().filename();
    if (pid == std::to_string(::getpid()) || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code err;
    for (const auto& fd : fs::directory_iterator(p.path() / "fd", err)) {
      struct stat st;
      if (::stat(fd.path().c_str(), &st) == 0 && st.st_dev == lock.st_dev && st.st_ino == lock.st_ino) {
        holders.push_back(p.path().filename().string() + " " + testing::readFile(p.path() / "comm"));
      }
    }
  }
  EXPECT_EQ(holders, std::vector<std::string>{}) << "only the worker holds its checkout";
  EXPECT_TRUE(testing::eventually([&] { return testing::readFile("/proc/" + std::to_string(job) + "/stat").find(") Z ") != std::string::npos ||
                                               !fs::exists("/proc/" + std::to_string(job)); },
                                  2s))
      << "the hook's job outlived the checkout";
}

TEST_F(CheckoutTest, ClonesIntoAbsentParentsThenFollowsNewCommits) {
  const std::string repo = tmp / "ws/projects/p1";
  EXPECT_EQ(currentGitSHA(repo), "");
  ASSERT_TRUE(ensure(ctx, repo, "  " + origin->bare() + " \n").has_value());
  struct stat st;
  ASSERT_EQ(::stat((tmp / "ws/projects").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(git(repo, "remote get-url origin"), origin->bare());

  const std::string first = origin->head();
  const std::string second = origin->commit("second");
  EXPECT_EQ(currentGitSHA(repo), "") << "the clone writes no tree, and HEAD names no commit until one is written";
  EXPECT_EQ(git(repo, "ls-files"), "");
  EXPECT_FALSE(fs::exists(repo + "/README"));
  EXPECT_FALSE(fs::exists(repo + "/" + kCloneDir));
  ASSERT_TRUE(checkoutAt(ctx, repo, "  " + first + "\t").has_value());
  EXPECT_EQ(currentGitSHA(repo), first);
  ASSERT_TRUE(checkoutAt(ctx, repo, second).has_value());
  EXPECT_EQ(currentGitSHA(repo), second);
  EXPECT_NE(::system(("git -C " + repo + " symbolic-ref -q HEAD").c_str()), 0) << "HEAD must be detached";
  EXPECT_EQ(git(repo, "status --porcelain"), "");
}

TEST(CommitId, OnlyAFullObjectIdNamesTheDesiredCommit) {
  const std::string id = "0123456789abcdef0123456789abcdef01234567";
  const std::string id256 = id + "0123456789abcdef01234567";
  struct Case {
    std::string desired;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {id, id},
      {" \t" + id + "\n", id},
      {"0123456789ABCDEF0123456789ABCDEF01234567", id},
      {id256, id256},
      {"HEAD~1", ""},
      {"main", ""},
      {"v1.0", ""},
      {id.substr(0, 12), ""},
      {"main@{5}", ""},
      {id.substr(0, 20) + " " + id.substr(20), ""},
      {id + "0", ""},
      {"0123456789abcdef0123456789abcdef0123456g", ""},
      {"--orphan=x", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.desired));
    const auto got = commitId(c.desired);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(),
                "desired commit " + quote(c.desired) + " is not a full commit id (40 or 64 hexadecimal digits)");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_TRUE(sameCommit(id, "0123456789ABCDEF0123456789ABCDEF01234567"));
  EXPECT_FALSE(sameCommit("", ""));
  EXPECT_FALSE(sameCommit(id, id.substr(0, 39)));
}

// A file whose committed bytes git would convert on an add (CRLF under a
// `text` or `eol` attribute, an `ident`, a filter) is what the checkout
// wrote, not a change: every commit after it checks out, and the tree check
// passes. A real edit of such a file is still refused. Each row commits the
// file three times, byte for byte as given.
TEST_F(CheckoutTest, FilesGitWouldConvertOnAnAddAreTheCommitsOwn) {
  std::ofstream(tmp / "home/.gitconfig") << "[filter \"upper\"]\n\tsmudge = tr a-z A-Z\n\tclean = tr A-Z a-z\n";
  struct Case {
    const char* attributes;
    std::vector<std::string> contents;  // printf formats, one per commit
  } cases[] = {
      {"*.txt text", {"a\\r\\nb\\r\\n", "a\\r\\nc\\r\\n", "d\\r\\n"}},
      {"*.txt eol=lf", {"a\\r\\nb\\r\\n", "a\\r\\nc\\r\\n", "d\\r\\n"}},
      {"*.txt eol=crlf", {"a\\r\\nb\\r\\n", "a\\r\\nc\\r\\n", "d\\r\\n"}},
      {"*.txt text eol=crlf", {"a\\r\\nb\\r\\n", "a\\nc\\n", "d\\r\\n"}},
      {"*.txt ident", {"$Id$\\na\\n", "$Id$\\nb\\n", "c\\n$Id$\\n"}},
      {"*.txt text=auto", {"a\\r\\nb\\r\\n", "a\\r\\nc\\r\\n", "d\\n"}},
      {"*.txt filter=upper", {"a\\n", "b\\n", "C\\n"}},
      {"*.txt filter=unconfigured", {"a\\r\\n", "b\\r\\n", "c\\n"}},
  };
  const std::string g = testing::gitCmd() + " -c user.name=t -c user.email=t@t";
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    const std::string dir = tmp / ("attr" + std::to_string(row));
    const std::string work = dir + "/w", bare = dir + "/origin.git", repo = dir + "/checkout";
    ++row;
    sh("set -e; mkdir -p " + work + "; cd " + work + "; " + g + " init -q; printf '%s\\n' '" + c.attributes +
       "' > .gitattributes; " + g + " add .gitattributes");
    std::vector<std::string> commits;
    for (const auto& content : c.contents) {
      sh("set -e; cd " + work + "; " + g + " update-index --add --cacheinfo 100644,$(printf '" + content + "' | " +
         g + " hash-object -w --no-filters --stdin),notes.txt; " + g + " commit -qm c");
      commits.push_back(chomp(sh(g + " -C " + work + " rev-parse HEAD")));
    }
    sh(g + " clone -q --bare " + work + " " + bare);
    ASSERT_TRUE(ensure(ctx, repo, bare).has_value());
    for (const auto& id : commits) {
      const Status moved = checkoutAt(ctx, repo, id);
      ASSERT_TRUE(moved.has_value()) << moved.error().message();
      EXPECT_EQ(currentGitSHA(repo), id);
      EXPECT_EQ(testing::readFile(repo + "/notes.txt"),
                sh(g + " -c 'filter.upper.smudge=tr a-z A-Z' -C " + repo + " cat-file --filters " + id + ":notes.txt"));
    }
    // An edit of the operator's is a change: the checkout back is refused, and
    // the edit stays; so does the unedited file beside it that git objects to too.
    sh("set -e; cd " + work + "; " + g + " update-index --add --cacheinfo 100644,$(" + g +
       " rev-parse HEAD:notes.txt),other.txt; " + g + " commit -qm other; " + g + " push -q " + bare + " HEAD:main");
    const std::string withOther = chomp(sh(g + " -C " + work + " rev-parse HEAD"));
    ASSERT_TRUE(checkoutAt(ctx, repo, withOther).has_value());
    const std::string other = testing::readFile(repo + "/other.txt");
    std::ofstream(repo + "/notes.txt", std::ios::app) << "edited by hand\n";
    const Status back = checkoutAt(ctx, repo, commits.front());
    ASSERT_FALSE(back.has_value());
    EXPECT_NE(back.error().message().find("would be overwritten"), std::string::npos) << back.error().message();
    EXPECT_NE(testing::readFile(repo + "/notes.txt").find("edited by hand"), std::string::npos);
    EXPECT_EQ(testing::readFile(repo + "/other.txt"), other);
  }
}

TEST_F(CheckoutTest, RepointsAnExistingCheckout) {
  const std::string repo = tmp / "repo";
  ASSERT_TRUE(ensure(ctx, repo, origin->bare()).has_value());
  const std::string moved = tmp / "moved.git";
  fs::rename(origin->bare(), moved);
  ASSERT_TRUE(ensure(ctx, repo, moved).has_value());
  EXPECT_EQ(git(repo, "remote get-url origin"), moved);
}

TEST_F(CheckoutTest, GitFailuresCarryGitsOwnText) {
  const std::string repo = tmp / "repo";
  ASSERT_TRUE(ensure(ctx, repo, origin->bare()).has_value());
  ASSERT_TRUE(checkoutAt(ctx, repo, origin->head()).has_value());
  const std::string unknown = "0123456789abcdef0123456789abcdef01234567";
  const Status checkout = checkoutAt(ctx, repo, unknown);
  ASSERT_FALSE(checkout.has_value());
  EXPECT_EQ(checkout.error().message(), "commit " + unknown + " is not in the repository after the fetch from origin");
  EXPECT_EQ(exitStatus(checkout.error()), 128) << "git's own verdict stays reachable";

  // An object that is no commit: a tree and a blob of the repository.
  for (const char* kind : {"tree", "blob"}) {
    const std::string object = git(repo, std::string("rev-parse HEAD") + (kind == std::string("tree") ? "^{tree}" : ":README"));
    const Status notCommit = checkoutAt(ctx, repo, object);
    ASSERT_FALSE(notCommit.has_value());
    EXPECT_EQ(notCommit.error().message(), object + " names a " + kind + ", not a commit");
  }

  // A failing fetch leaves the working tree where it was.
  const std::string before = currentGitSHA(repo);
  const std::string unreachable = origin->commit("unreachable");
  fs::rename(origin->bare(), tmp / "gone.git");
  const Status fetch = checkoutAt(ctx, repo, unreachable);
  ASSERT_FALSE(fetch.has_value());
  EXPECT_EQ(fetch.error().message().rfind("git fetch --prune origin: fatal: ", 0), 0u) << fetch.error().message();
  EXPECT_EQ(currentGitSHA(repo), before);
}

TEST_F(CheckoutTest, DirectoryStates) {
  // Present and empty: the clone runs into it.
  fs::create_directories(tmp / "empty");
  EXPECT_TRUE(ensure(ctx, tmp / "empty", origin->bare()).has_value());

  // Present and not empty: no clone, and what is there stays.
  fs::create_directories(tmp / "full");
  std::ofstream(tmp / "full/file") << "x";
  const Status full = ensure(ctx, tmp / "full", origin->bare());
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "clone into " + (tmp / "full") +
                                        ": the directory holds other files and no .git; the worker clones only into "
                                        "an empty directory");
  EXPECT_EQ(full.error().kind(), ErrorKind::FailedPrecondition) << "what is there is in the way";
  EXPECT_EQ(testing::readFile(tmp / "full/file"), "x");
  EXPECT_FALSE(fs::exists(tmp / "full/.kavro-git-clone"));

  // An empty directory inside another repository is no checkout: git does not
  // look above it, and the clone goes into it.
  sh(testing::gitCmd() + " clone -q " + origin->bare() + " " + (tmp / "outer"));
  fs::create_directories(tmp / "outer/inner");
  EXPECT_EQ(currentGitSHA(tmp / "outer/inner"), "");
  ASSERT_TRUE(ensure(ctx, tmp / "outer/inner", origin->bare()).has_value());
  EXPECT_EQ(git(tmp / "outer/inner", "remote get-url origin"), origin->bare());

  // A ".git" file counts as a checkout: set-url runs (and fails on this broken one).
  fs::create_directories(tmp / "gitfile");
  std::ofstream(tmp / "gitfile/.git") << "gitdir: " << (tmp / "nowhere") << "\n";
  const Status gitfile = ensure(ctx, tmp / "gitfile", origin->bare());
  ASSERT_FALSE(gitfile.has_value());
  EXPECT_EQ(gitfile.error().message().rfind("git remote set-url origin " + origin->bare() + ": fatal: ", 0), 0u)
      << gitfile.error().message();

  // A checkout without "origin": set-url fails and no remote is added.
  const std::string noOrigin = tmp / "no-origin";
  sh(testing::gitCmd() + " init -q " + noOrigin);
  const Status missing = ensure(ctx, noOrigin, origin->bare());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "git remote set-url origin " + origin->bare() + ": error: No such remote 'origin': exit status 2");
  EXPECT_EQ(git(noOrigin, "remote"), "");
  EXPECT_EQ(currentGitSHA(noOrigin), "") << "a repository without commits has no revision";

  // A file where a parent directory should be: the operating system's error, no clone.
  std::ofstream(tmp / "blocker") << "x";
  const Status blocked = ensure(ctx, tmp / "blocker/sub/repo", origin->bare());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "mkdir " + (tmp / "blocker") + ": not a directory");
}

TEST_F(CheckoutTest, RemnantOfACutShortCloneIsClonedAgain) {
  // What a clone killed in its first moments leaves: a ".git" git does not
  // recognise in the clone's own directory, recorded as a clone that began
  // and never finished.
  fs::create_directories(tmp / "repo/.kavro-git-clone/.git/objects");
  { ASSERT_TRUE(CheckoutDir::open(tmp / "repo")->begin(Work::Clone).has_value()); }
  auto co = CheckoutDir::open(tmp / "repo");
  ASSERT_EQ(co->unfinished().work, Work::Clone);
  ASSERT_TRUE(co->recover().has_value());
  EXPECT_TRUE(fs::is_empty(tmp / "repo")) << "the directory itself stays: it may be a mount point";
  const Status cloned = ensureRepo(ctx, *co, origin->bare());
  ASSERT_TRUE(cloned.has_value()) << cloned.error().message();
  EXPECT_EQ(git(tmp / "repo", "remote get-url origin"), origin->bare());
  ASSERT_TRUE(checkoutRevision(ctx, *co, origin->head()).has_value());
  EXPECT_EQ(currentGitSHA(tmp / "repo"), origin->head());
}

// A clone cut short, then the directory filled by hand (a clone of the same
// repository and a file of the operator's): the repair removes only what the
// cut-short clone made.
TEST_F(CheckoutTest, RepairOfACloneNeverTouchesWhatCameAfter) {
  const std::string repo = tmp / "repo";
  fs::create_directories(repo + "/" + kCloneDir + "/.git/objects");
  { ASSERT_TRUE(CheckoutDir::open(repo)->begin(Work::Clone).has_value()); }
  sh(testing::gitCmd() + " clone -q " + origin->bare() + " " + (tmp / "hand") + " && mv " + (tmp / "hand/.git") + " " +
     (tmp / "hand/README") + " " + repo + "/");
  std::ofstream(repo + "/uploads.txt") << "the operator's";
  auto co = CheckoutDir::open(repo);
  ASSERT_TRUE(co->recover().has_value());
  EXPECT_FALSE(fs::exists(repo + "/" + kCloneDir));
  EXPECT_EQ(testing::readFile(repo + "/uploads.txt"), "the operator's");
  ASSERT_TRUE(ensureRepo(ctx, *co, origin->bare()).has_value());
  const std::string second = origin->commit("second");
  ASSERT_TRUE(checkoutRevision(ctx, *co, second).has_value());
  EXPECT_EQ(currentGitSHA(repo), second);
  EXPECT_EQ(testing::readFile(repo + "/uploads.txt"), "the operator's");
}

TEST_F(CheckoutTest, WhatAFailureLeavesForTheNextCycle) {
  const std::string repo = tmp / "repo";
  auto leftover = [&] { return CheckoutDir::open(repo)->unfinished().work; };
  // A clone that git ends itself (an unreachable remote) leaves nothing, not even a record.
  EXPECT_FALSE(ensure(ctx, repo, tmp / "no-such-repo.git").has_value());
  EXPECT_EQ(leftover(), Work::None);
  EXPECT_TRUE(fs::is_empty(repo));

  ASSERT_TRUE(ensure(ctx, repo, origin->bare()).has_value());
  const std::string first = origin->head();
  ASSERT_TRUE(checkoutAt(ctx, repo, first).has_value());
  EXPECT_EQ(leftover(), Work::None);

  // Refusals before any file is written leave nothing to repair: an unknown
  // commit, and a tracked file edited by hand that the new commit changes.
  EXPECT_FALSE(checkoutAt(ctx, repo, "0123456789abcdef0123456789abcdef01234567").has_value());
  EXPECT_EQ(leftover(), Work::None);
  const std::string second = origin->commit("second");
  std::ofstream(repo + "/README", std::ios::app) << "edited by hand\n";
  const Status conflict = checkoutAt(ctx, repo, second);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(exitStatus(conflict.error()), 1);
  EXPECT_EQ(leftover(), Work::None);
  EXPECT_NE(testing::readFile(repo + "/README").find("edited by hand"), std::string::npos);

  // A lock already there when git starts: git refuses, the lock stays, nothing to repair.
  sh("cd " + repo + " && " + testing::gitCmd() + " checkout -q README");
  std::ofstream(repo + "/.git/index.lock") << "";
  sh(testing::gitCmd() + " -C " + repo + " config core.hooksPath /nonexistent");
  {
    auto co = CheckoutDir::open(repo);
    const Status locked = checkoutRevision(ctx, *co, second);
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().message(), "checkout is locked: " + repo +
                                            "/.git/index.lock was not left by this worker; remove it once no git works there");
  }
  EXPECT_TRUE(fs::exists(repo + "/.git/index.lock"));
  EXPECT_EQ(leftover(), Work::None);
  fs::remove(repo + "/.git/index.lock");

  // A fetch that git ends itself (an unreachable remote) leaves nothing either.
  {
    auto co = CheckoutDir::open(repo);
    ASSERT_TRUE(ensureRepo(ctx, *co, tmp / "no-such-repo.git").has_value());
    EXPECT_FALSE(checkoutRevision(ctx, *co, second).has_value());
  }
  EXPECT_EQ(leftover(), Work::None);
}

// Commits that a test builds by hand in a working copy of its own, pushed to `bare`.
std::string commitScript(const std::string& work, const std::string& bare, const std::string& script) {
  const std::string g = testing::gitCmd();
  sh("cd " + work + " && " + script + " && " + g + " add -A && " + g + " commit -qm step && " + g + " push -q " + bare +
     " HEAD:refs/heads/main 2>&1");
  return chomp(sh(g + " -C " + work + " rev-parse HEAD"));
}

// A directory that the next commit turns into a link to somewhere outside the
// checkout: nothing is looked up or removed through the link, in the
// checkout and in the repair of one cut short.
TEST_F(CheckoutTest, NothingIsRemovedThroughALinkThatReplacedADirectory) {
  const std::string g = testing::gitCmd();
  const std::string bare = tmp / "links.git", work = tmp / "links-work", repo = tmp / "repo";
  sh(g + " init -q --bare -b main " + bare + " && " + g + " init -q -b main " + work);
  fs::create_directories(tmp / "victim/sub");
  std::ofstream(tmp / "victim/sub/passwd") << "precious";
  const std::string a = commitScript(work, bare, "mkdir -p d/sub && echo a > d/sub/passwd");
  const std::string b = commitScript(work, bare, "git rm -qr d && ln -s " + (tmp / "victim") + " d");
  for (const bool cutShortFirst : {false, true}) {
    SCOPED_TRACE(cutShortFirst ? "repaired after a cut-short checkout" : "checked out");
    fs::remove_all(repo);
    fs::remove(tmp / "repo/.git/kavro-git");
    ASSERT_TRUE(ensure(ctx, repo, bare).has_value());
    ASSERT_TRUE(checkoutAt(ctx, repo, a).has_value());
    if (cutShortFirst) {
      // What a checkout killed after it replaced the directory leaves: the
      // link, made after the checkout began, and HEAD still at a.
      { ASSERT_TRUE(CheckoutDir::open(repo)->begin(Work::Checkout, a, b).has_value()); }
      fs::remove_all(repo + "/d");
      fs::create_symlink(tmp / "victim", repo + "/d");
    }
    const Status moved = checkoutAt(ctx, repo, b);
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    EXPECT_EQ(currentGitSHA(repo), b);
    EXPECT_EQ(testing::readFile(tmp / "victim/sub/passwd"), "precious");
    EXPECT_EQ(git(repo, "status --porcelain"), "");
  }
}

// In a SHA-256 repository, 40 hex digits are an abbreviation: refused before
// the checkout, like any other.
TEST_F(CheckoutTest, AbbreviationOfALongerIdIsRefused) {
  const std::string g = testing::gitCmd();
  const std::string bare = tmp / "sha256.git", work = tmp / "sha256-work", repo = tmp / "repo";
  sh(g + " init -q --bare --object-format=sha256 -b main " + bare + " && " + g +
     " init -q --object-format=sha256 -b main " + work);
  const std::string a = commitScript(work, bare, "echo a > f");
  const std::string b = commitScript(work, bare, "echo b > f");
  ASSERT_EQ(a.size(), 64u);
  ASSERT_TRUE(ensure(ctx, repo, bare).has_value());
  ASSERT_TRUE(checkoutAt(ctx, repo, a).has_value());
  const Status refused = checkoutAt(ctx, repo, b.substr(0, 40));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "desired commit " + b.substr(0, 40) + " is an abbreviation in this repository, not a full commit id");
  EXPECT_EQ(currentGitSHA(repo), a);
  EXPECT_EQ(testing::readFile(repo + "/f"), "a\n");
  EXPECT_EQ(CheckoutDir::open(repo)->unfinished().work, Work::None);
  ASSERT_TRUE(checkoutAt(ctx, repo, b).has_value());
  EXPECT_EQ(currentGitSHA(repo), b);
}

// A checkout whose HEAD names a branch with no commit yet (a fresh clone
// before its first checkout) has no revision to read: an answer, which the
// observer hears as a command that ran well. A branch that is there and that
// git cannot read is a failure, wherever in packed-refs it stands (a fresh
// clone's packed-refs holds every branch and tag of "origin").
TEST_F(CheckoutTest, ABranchWithNoCommitYetIsAnAnswerNotAFailure) {
  const std::string repo = tmp / "fresh";
  sh(testing::gitCmd() + " init -q -b main " + repo);
  std::string tags;  // more than a MiB of refs of other names
  for (int i = 0; tags.size() <= (std::size_t{1} << 20); ++i) {
    tags += std::string(40, '1') + " refs/tags/t" + std::to_string(i) + "\n";
  }
  const std::string unreadable = "zzzz refs/heads/main\n";  // git stops at it: "unexpected line"
  struct Case {
    const char* name;
    std::string packed;
    observe::GitResult heard;
  };
  const Case cases[] = {
      {"no packed refs", "", observe::GitResult::Ok},
      {"packed refs of other names", tags, observe::GitResult::Ok},
      {"the branch packed, unreadable", unreadable, observe::GitResult::Failed},
      {"the branch packed past the first MiB, unreadable", tags + unreadable, observe::GitResult::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(repo + "/.git/packed-refs", std::ios::trunc) << c.packed;
    testing::RecordingObserver watcher;
    observe::Installed installed(watcher);
    EXPECT_EQ(currentGitSHA(repo), "");
    EXPECT_EQ(watcher.git, (std::vector<std::pair<std::string, observe::GitResult>>{{"rev-parse", c.heard}}));
  }
}

// The worker's own clone directory, left by a clone whose record is gone
// (removed by hand while no worker ran): the clone is made again.
TEST_F(CheckoutTest, CloneDirectoryWithoutItsRecordIsMadeAgain) {
  const std::string repo = tmp / "repo";
  fs::create_directories(repo + "/.kavro-git-clone/.git/objects");
  ASSERT_TRUE(ensure(ctx, repo, origin->bare()).has_value());
  ASSERT_TRUE(checkoutAt(ctx, repo, origin->head()).has_value());
  EXPECT_EQ(currentGitSHA(repo), origin->head());
  EXPECT_FALSE(fs::exists(repo + "/.kavro-git-clone"));
}

// A checkout cut short before git refused it: what stood in its way is the
// operator's, and the repair does not force it away either. An untracked
// file, an ignored one and a directory of untracked files, each where the
// next commit has a path.
TEST_F(CheckoutTest, TheRepairNeverReplacesWhatWasThereBeforeTheCheckoutBegan) {
  const std::string g = testing::gitCmd();
  const std::string bare = tmp / "inway.git", work = tmp / "inway-work", repo = tmp / "repo";
  sh(g + " init -q --bare -b main " + bare + " && " + g + " init -q -b main " + work);
  const std::string a =
      commitScript(work, bare, "printf '.env\\n*.db\\n' > .gitignore && mkdir data && touch data/.keep && echo a > f");
  const std::string b = commitScript(
      work, bare, "git rm -qr data && echo tracked > data && echo DEFAULTS=1 > .env && git add -f .env && echo n > notes.txt");
  struct Case {
    const char* name;
    std::string path;  // what stands in the way
    std::string make;  // the operator's command that put it there
    std::string kept;  // a file of it that must keep its content
  };
  const Case cases[] = {
      {"an ignored file", ".env", "echo SECRET=1 > .env", ".env"},
      {"an untracked file", "notes.txt", "echo mine > notes.txt", "notes.txt"},
      {"a directory of untracked files", "data", "echo rows > data/customer.db", "data/customer.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repo);
    fs::remove(tmp / "repo/.git/kavro-git");
    ASSERT_TRUE(ensure(ctx, repo, bare).has_value());
    ASSERT_TRUE(checkoutAt(ctx, repo, a).has_value());
    sh("cd " + repo + " && " + c.make);
    const std::string content = testing::readFile(repo + "/" + c.kept);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past the file system clock's tick
    { ASSERT_TRUE(CheckoutDir::open(repo)->begin(Work::Checkout, a, b).has_value()); }
    for (int cycle = 0; cycle < 2; ++cycle) {
      const Status refused = checkoutAt(ctx, repo, b);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message(),
                "checkout of " + b + " is incomplete: " + c.path + " is in the way and is not the worker's; move it away");
      EXPECT_EQ(refused.error().kind(), ErrorKind::FailedPrecondition);
      EXPECT_EQ(testing::readFile(repo + "/" + c.kept), content);
      EXPECT_EQ(currentGitSHA(repo), a);
      EXPECT_EQ(CheckoutDir::open(repo)->unfinished().work, Work::Checkout);
    }
    // Moved away, the repair finishes.
    fs::rename(repo + "/" + c.kept, tmp / "moved-away");
    if (c.path == "data") fs::remove_all(repo + "/data");
    const Status moved = checkoutAt(ctx, repo, b);
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    EXPECT_EQ(currentGitSHA(repo), b);
    EXPECT_EQ(git(repo, "status --porcelain --ignored"), "");
  }
}

// A checkout that can never finish (a name no file system here can create)
// and a desired commit that has since moved on: what stands in the way of
// the new commit and is not the worker's (a hand edit to a file the bad
// commit left alone, an untracked file where the new commit adds one) makes
// git refuse, cycle after cycle, and stays; once it is moved away, the
// checkout of the new commit finishes. The bad commit's paths never block it.
TEST_F(CheckoutTest, WhatTheWorkerDidNotWriteStaysWhenABadCommitGivesWay) {
  const std::string g = testing::gitCmd();
  const std::string bare = tmp / "bad.git", work = tmp / "bad-work", repo = tmp / "repo";
  sh(g + " init -q --bare -b main " + bare + " && " + g + " init -q -b main " + work);
  const std::string a = commitScript(work, bare, "echo a > kept.txt && echo a > moved.txt");
  const std::string longName = "d/" + std::string(300, 'x');
  // Staged by hand: an add of everything would take the name that has no file out again.
  sh("cd " + work + " && echo bad > moved.txt && blob=$(echo long | " + g + " hash-object -w --stdin) && " + g +
     " update-index --add --cacheinfo 100644,$blob," + longName + " && " + g + " add moved.txt && " + g +
     " commit -qm bad && " + g + " push -q " + bare + " HEAD:refs/heads/main 2>&1");
  const std::string bad = chomp(sh(g + " -C " + work + " rev-parse HEAD"));
  const std::string c = commitScript(work, bare, g + " rm -q --cached " + longName +
                                                     " && echo c > kept.txt && echo c > moved.txt && echo c > new.txt");
  struct Case {
    const char* name;
    std::string path;  // the operator's file in the way
    std::string make;
  };
  const Case cases[] = {
      {"a hand edit to a file the bad commit left alone", "kept.txt", "echo mine >> kept.txt"},
      {"an untracked file where the new commit adds one", "new.txt", "echo mine > new.txt"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(repo);
    fs::remove(tmp / ".repo.kavro-git");
    ASSERT_TRUE(ensure(ctx, repo, bare).has_value());
    ASSERT_TRUE(checkoutAt(ctx, repo, a).has_value());
    sh("cd " + repo + " && " + k.make);
    const std::string mine = testing::readFile(repo + "/" + k.path);
    const Status failed = checkoutAt(ctx, repo, bad);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message().rfind("checkout of " + bad + " is incomplete: " + longName + " differs", 0), 0u)
        << failed.error().message();
    ASSERT_EQ(CheckoutDir::open(repo)->unfinished().work, Work::Checkout);
    for (int cycle = 0; cycle < 2; ++cycle) {
      SCOPED_TRACE(cycle);
      const Status refused = checkoutAt(ctx, repo, c);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(exitStatus(refused.error()), 1) << refused.error().message();
      EXPECT_NE(refused.error().message().find(k.path), std::string::npos) << refused.error().message();
      EXPECT_EQ(testing::readFile(repo + "/" + k.path), mine);
      EXPECT_EQ(currentGitSHA(repo), a) << "the bad commit's paths are back at the commit before";
      EXPECT_EQ(testing::readFile(repo + "/moved.txt"), "a\n");
      EXPECT_EQ(CheckoutDir::open(repo)->unfinished().work, Work::None);
    }
    fs::rename(repo + "/" + k.path, tmp / "moved-away");
    if (k.path == "kept.txt") sh("cd " + repo + " && " + g + " checkout -q -- kept.txt");
    const Status moved = checkoutAt(ctx, repo, c);
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    EXPECT_EQ(currentGitSHA(repo), c);
    EXPECT_EQ(git(repo, "status --porcelain --ignored"), "");
    EXPECT_FALSE(fs::exists(repo + "/d"));
  }
}

// A cut-short checkout that the record does not name (written by the first
// version of the record, or unreadable): nothing is forced, hand edits stay,
// and "synced" only once the whole tree is the commit's.
TEST_F(CheckoutTest, ACheckoutOfUnknownCommitsIsNeverForced) {
  const std::string g = testing::gitCmd();
  const std::string bare = tmp / "unknown.git", work = tmp / "unknown-work", repo = tmp / "repo";
  sh(g + " init -q --bare -b main " + bare + " && " + g + " init -q -b main " + work);
  const std::string a = commitScript(work, bare, "echo v1 > f1 && echo g1 > g");
  commitScript(work, bare, "echo v2 > f1");
  const std::string c = commitScript(work, bare, "echo v1 > f1 && echo g2 > g");
  ASSERT_TRUE(ensure(ctx, repo, bare).has_value());
  ASSERT_TRUE(checkoutAt(ctx, repo, a).has_value());
  // An older worker, killed on its way to the second commit, left f1 half written.
  std::ofstream(repo + "/f1", std::ios::trunc) << "v2\n";
  std::ofstream(repo + "/g", std::ios::app) << "edited by hand\n";
  std::ofstream(repo + "/.git/kavro-git", std::ios::trunc) << "pid 1\nwork checkout\n";
  const Status refused = checkoutAt(ctx, repo, c);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("Your local changes"), std::string::npos) << refused.error().message();
  EXPECT_NE(testing::readFile(repo + "/g").find("edited by hand"), std::string::npos);
  const Unfinished left = CheckoutDir::open(repo)->unfinished();
  EXPECT_EQ(left.work, Work::Checkout);
  EXPECT_EQ(left.to, "") << "still a checkout of commits the record does not name";

  // The edit taken back: the checkout runs, but f1 is still the older worker's.
  sh("cd " + repo + " && " + g + " checkout -q -- g");
  const Status incomplete = checkoutAt(ctx, repo, c);
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_EQ(incomplete.error().message().rfind("checkout of " + c + " is incomplete: f1 differs from the commit", 0), 0u)
      << incomplete.error().message();
  sh("cd " + repo + " && " + g + " checkout -q -- f1");
  ASSERT_TRUE(checkoutAt(ctx, repo, c).has_value());
  EXPECT_EQ(CheckoutDir::open(repo)->unfinished().work, Work::None);
}

// Thousands of paths, and git's checkout ends well but leaves some of them
// wrong (a git that could not write them and still exited 0): the check
// after it walks every path and names the wrong ones among thousands, in a
// first sync and in a move between commits; a local change to a path the
// move does not touch is no fault; the next cycle finishes.
TEST_F(CheckoutTest, WrongPathsAmongThousandsAreFound) {
  const std::string g = testing::gitCmd();
  const std::string bare = tmp / "many.git", repo = tmp / "repo";
  sh(g + " init -q --bare -b main " + bare);
  // A: 4,000 files d00/f0000 ... d39/f3999. B: f1000-f1999 changed,
  // f2000-f2499 gone, 500 new files under e/.
  sh("awk 'BEGIN {"
     " printf \"commit refs/heads/main\\ncommitter t <t@t> 1700000000 +0000\\ndata 1\\nA\\n\";"
     " for (i = 0; i < 4000; i++) printf \"M 644 inline d%02d/f%04d\\ndata 3\\nv1\\n\\n\", i / 100, i;"
     " printf \"\\ncommit refs/heads/main\\ncommitter t <t@t> 1700000001 +0000\\ndata 1\\nB\\n\";"
     " for (i = 1000; i < 2000; i++) printf \"M 644 inline d%02d/f%04d\\ndata 3\\nv2\\n\\n\", i / 100, i;"
     " for (i = 2000; i < 2500; i++) printf \"D d%02d/f%04d\\n\", i / 100, i;"
     " for (i = 0; i < 500; i++) printf \"M 644 inline e/new%03d\\ndata 3\\nv2\\n\\n\", i;"
     " printf \"\\n\" }' | " + g + " -C " + bare + " fast-import --quiet");
  const std::string a = git(bare, "rev-parse main~1"), b = git(bare, "rev-parse main");
  // A git in front of the real one that, after a checkout that moves HEAD,
  // does `after` to the tree and exits 0.
  auto damageAfterCheckout = [&](const std::string& after) {
    fs::create_directories(tmp / "bin");
    std::ofstream(tmp / "bin/git", std::ios::trunc)
        << "#!/bin/sh\n/usr/bin/git \"$@\" || exit $?\n"
        << "case \" $* \" in *\"checkout --detach\"*) cd " << repo << " && " << after << ";; esac\nexit 0\n";
    fs::permissions(tmp / "bin/git", fs::perms::owner_all);
    return std::make_unique<ScopedEnv>("PATH", (tmp / "bin:/usr/bin:/bin").c_str());
  };
  auto files = [&](const std::string& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file() && e.path().string().find("/.git/") == std::string::npos) ++n;
    }
    return n;
  };
  ASSERT_TRUE(ensure(ctx, repo, bare).has_value());

  {
    // Twelve files missing, in directories all over the tree: ten named,
    // in the tree's order, and the rest counted.
    auto path = damageAfterCheckout(
        "rm d39/f3999 d00/f0000 d07/f0777 d12/f1234 d20/f2000 d25/f2500 d31/f3100 d33/f3333 d35/f3500 "
        "d37/f3700 d38/f3800 d39/f3998");
    const Status incomplete = checkoutAt(ctx, repo, a);
    ASSERT_FALSE(incomplete.has_value());
    EXPECT_EQ(incomplete.error().message().rfind(
                  "checkout of " + a +
                      " is incomplete: d00/f0000, d07/f0777, d12/f1234, d20/f2000, d25/f2500, d31/f3100, d33/f3333, "
                      "d35/f3500, d37/f3700, d38/f3800 and 2 more differ from the commit",
                  0),
              0u)
        << incomplete.error().message();
    EXPECT_EQ(CheckoutDir::open(repo)->unfinished().work, Work::Checkout);
  }
  const Status repaired = checkoutAt(ctx, repo, a);
  ASSERT_TRUE(repaired.has_value()) << repaired.error().message();
  EXPECT_EQ(files(repo), 4000u);
  EXPECT_EQ(git(repo, "status --porcelain --ignored"), "");

  {
    // Of the paths B changes, one missing and one it removes still there;
    // an edit to a path B does not touch is the operator's, not the checkout's fault.
    auto path = damageAfterCheckout("rm d10/f1000 && mkdir d20 && echo stray > d20/f2001 && echo mine >> d39/f3999");
    const Status incomplete = checkoutAt(ctx, repo, b);
    ASSERT_FALSE(incomplete.has_value());
    EXPECT_EQ(incomplete.error().message().rfind(
                  "checkout of " + b + " is incomplete: d10/f1000, d20/f2001 differ from the commit", 0),
              0u)
        << incomplete.error().message();
  }
  const Status moved = checkoutAt(ctx, repo, b);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(currentGitSHA(repo), b);
  EXPECT_EQ(files(repo), 4000u);
  EXPECT_EQ(git(repo, "status --porcelain --ignored"), " M d39/f3999");
}

// A git in front of the real one that, for the commands whose arguments
// contain `stop`, hangs instead: with a short time limit, the worker cuts
// that command short at a moment the test chooses.
class CutShortTest : public CheckoutTest {
 protected:
  void cutAt(const std::string& stop) {
    fs::create_directories(tmp / "bin");
    std::ofstream(tmp / "bin/git", std::ios::trunc)
        << "#!/bin/sh\ncase \" $* \" in *\"" << stop << "\"*) exec sleep 60;; esac\nexec /usr/bin/git \"$@\"\n";
    fs::permissions(tmp / "bin/git", fs::perms::owner_all);
    path_ = std::make_unique<ScopedEnv>("PATH", (tmp / "bin:/usr/bin:/bin").c_str());
    limit_ = std::make_unique<ScopedEnv>("KAVRO_GIT_TIMEOUT", "1s");
  }
  void uncut() {
    path_.reset();
    limit_.reset();
  }
  std::unique_ptr<ScopedEnv> path_, limit_;
};

// Cut short before git wrote anything (before its own checks, even): the
// next cycle finds every path as it was, repairs nothing, and git refuses as
// it always does. Hand edits to paths that change, and an ignored file whose
// mode the operator changed since, all stay.
TEST_F(CutShortTest, ACheckoutCutShortBeforeWritingIsNotForced) {
  const std::string g = testing::gitCmd();
  const std::string bare = tmp / "cut.git", work = tmp / "cut-work", repo = tmp / "repo";
  sh(g + " init -q --bare -b main " + bare + " && " + g + " init -q -b main " + work);
  const std::string a = commitScript(work, bare, "echo local.conf > .gitignore && echo v1 > m.txt && echo keep > gone.txt");
  const std::string b =
      commitScript(work, bare, "echo v2 > m.txt && git rm -q gone.txt && echo default=1 > local.conf && git add -f local.conf");
  ASSERT_TRUE(ensure(ctx, repo, bare).has_value());
  ASSERT_TRUE(checkoutAt(ctx, repo, a).has_value());
  std::ofstream(repo + "/m.txt", std::ios::app) << "edited by hand\n";
  std::ofstream(repo + "/gone.txt", std::ios::app) << "edited by hand\n";
  std::ofstream(repo + "/local.conf") << "secret=1\n";

  cutAt("checkout --detach");
  const Status cut = checkoutAt(ctx, repo, b);
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().message().find("timed out after 1s"), std::string::npos) << cut.error().message();
  ASSERT_EQ(CheckoutDir::open(repo)->unfinished().work, Work::Checkout);
  uncut();
  fs::permissions(repo + "/local.conf", fs::perms::owner_read | fs::perms::owner_write);

  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    const Status refused = checkoutAt(ctx, repo, b);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(exitStatus(refused.error()), 1) << refused.error().message();
    EXPECT_EQ(testing::readFile(repo + "/m.txt"), "v1\nedited by hand\n");
    EXPECT_EQ(testing::readFile(repo + "/gone.txt"), "keep\nedited by hand\n");
    EXPECT_EQ(testing::readFile(repo + "/local.conf"), "secret=1\n");
    EXPECT_EQ(currentGitSHA(repo), a);
    EXPECT_EQ(CheckoutDir::open(repo)->unfinished().work, Work::None) << "nothing was written, nothing is left";
  }
}

// Once git was cut short, nothing of the tree is looked at again before the
// step ends: what git left is the next cycle's to repair, and a worker told
// to stop, or a checkout cut at its ceiling by a file system gone slow, does
// not wait on a look at every path it was to write. HEAD, read first by such
// a look, is not opened again after the cut.
TEST_F(CutShortTest, NothingOfTheTreeIsReadAgainAfterGitWasCutShort) {
  const std::string g = testing::gitCmd();
  const std::string bare = tmp / "cut.git", work = tmp / "cut-work", repo = tmp / "repo";
  sh(g + " init -q --bare -b main " + bare + " && " + g + " init -q -b main " + work);
  const std::string a = commitScript(work, bare, "echo v1 > m.txt");
  const std::string b = commitScript(work, bare, "echo v2 > m.txt && echo new > n.txt");
  ASSERT_TRUE(ensure(ctx, repo, bare).has_value());
  ASSERT_TRUE(checkoutAt(ctx, repo, a).has_value());

  // Watches HEAD from the moment the checkout's git has ended.
  class HeadWatch : public testing::RecordingObserver {
   public:
    explicit HeadWatch(std::string head) : head_(std::move(head)) {}
    void gitCommand(std::string_view command, observe::GitResult result) override {
      RecordingObserver::gitCommand(command, result);
      if (command == "checkout" && !fd.valid()) {
        fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        watched = fd.valid() && ::inotify_add_watch(fd.get(), head_.c_str(), IN_OPEN) >= 0;
      }
    }
    UniqueFd fd;
    bool watched = false;

   private:
    std::string head_;
  } watch(repo + "/.git/HEAD");
  cutAt("checkout --detach");
  {
    observe::Installed installed(watch);
    const Status cut = checkoutAt(ctx, repo, b);
    ASSERT_FALSE(cut.has_value());
    EXPECT_NE(cut.error().message().find("timed out after 1s"), std::string::npos) << cut.error().message();
  }
  uncut();
  ASSERT_TRUE(watch.watched) << "the checkout's git never ended";
  char events[4096];
  const ssize_t n = ::read(watch.fd.get(), events, sizeof events);
  EXPECT_LT(n, 0) << "HEAD was opened after git was cut short";
  EXPECT_EQ(CheckoutDir::open(repo)->unfinished().work, Work::Checkout) << "the cut checkout stays unfinished";
}

// A repair cut short itself, after it wrote the index and the tree and before
// it moved HEAD, where a file became a directory: the next repair finishes.
TEST_F(CutShortTest, ARepairCutShortIsFinishedByTheNext) {
  const std::string g = testing::gitCmd();
  const std::string bare = tmp / "cut.git", work = tmp / "cut-work", repo = tmp / "repo";
  sh(g + " init -q --bare -b main " + bare + " && " + g + " init -q -b main " + work);
  const std::string a = commitScript(work, bare, "echo old > cfg && echo a > a.txt");
  const std::string b = commitScript(work, bare, "git rm -q cfg && mkdir cfg && echo new > cfg/app.ini");
  ASSERT_TRUE(ensure(ctx, repo, bare).has_value());
  ASSERT_TRUE(checkoutAt(ctx, repo, a).has_value());
  // A checkout that wrote something (the record cannot say what): repaired by force.
  { ASSERT_TRUE(CheckoutDir::open(repo)->begin(Work::Checkout, a, b).has_value()); }
  cutAt("update-ref --no-deref HEAD");
  ASSERT_FALSE(checkoutAt(ctx, repo, b).has_value());
  uncut();
  ASSERT_EQ(git(repo, "ls-files"), "a.txt\ncfg/app.ini") << "the cut-short repair wrote the index";
  const Status finished = checkoutAt(ctx, repo, b);
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
  EXPECT_EQ(currentGitSHA(repo), b);
  EXPECT_EQ(git(repo, "status --porcelain"), "");
}

// The files among a checkout's objects whose names git gives its temporary
// files, and the keep files of its fetches.
std::vector<std::string> objectLeftovers(const std::string& repo) {
  std::vector<std::string> out;
  std::error_code err;
  for (auto it = fs::recursive_directory_iterator(repo + "/.git/objects", err);
       !err && it != fs::recursive_directory_iterator(); it.increment(err)) {
    const std::string name = it->path().filename();
    if (name.rfind("tmp_", 0) == 0 || it->path().extension() == ".keep") out.push_back(it->path());
  }
  return out;
}

// The partial packs in `repo`, by name, with their sizes.
std::map<std::string, std::uintmax_t> partialPacks(const std::string& repo) {
  std::map<std::string, std::uintmax_t> out;
  std::error_code err;
  for (const auto& e : fs::directory_iterator(repo + "/.git/objects/pack", err)) {
    std::error_code sizeErr;
    const std::string name = e.path().filename();
    if (name.rfind("tmp_pack_", 0) == 0) out[name] = fs::file_size(e.path(), sizeErr);
  }
  return out;
}

// Kilobytes the git directory of `repo` takes on disk.
long diskUse(const std::string& repo) { return std::stol(sh("du -sk " + repo + "/.git | cut -f1")); }

// Writes `count` commits into the bare repository `bare`, each on the one
// before (the first on main), each with fresh content for the same `files`
// files, without moving main; returns their ids in order. One fast-import
// makes them all: a commit of its own per attempt would cost more than the
// attempt.
std::vector<std::string> commitsAhead(const std::string& bare, int count, int files) {
  const std::string marks = bare + "/soak-marks";
  // Each file is 40 lines of 32 hexadecimal digits: 1320 bytes.
  sh("awk -v commits=" + std::to_string(count) + " -v files=" + std::to_string(files) + " -v parent=$(" +
     testing::gitCmd() + " -C " + bare + " rev-parse main) 'BEGIN { srand(7); "
     "for (c = 1; c <= commits; c++) { msg = \"attempt \" c; "
     "printf \"commit refs/heads/ahead\\nmark :%d\\ncommitter t <t@kavro.invalid> %d +0000\\ndata %d\\n%s\\n\", "
     "c, 1700000000 + c, length(msg), msg; if (c == 1) printf \"from %s\\n\", parent; "
     "for (i = 0; i < files; i++) { printf \"M 100644 inline tree/d%d/f%d.txt\\ndata 1320\\n\", i % 100, i; "
     "for (j = 0; j < 40; j++) printf \"%08x%08x%08x%08x\\n\", rand() * 4294967295, rand() * 4294967295, "
     "rand() * 4294967295, rand() * 4294967295 } } }' | " +
     testing::gitCmd() + " -C " + bare + " fast-import --quiet --export-marks=" + marks);
  std::vector<std::string> ids(static_cast<std::size_t>(count));
  std::istringstream in(testing::readFile(marks));
  for (std::string mark, id; in >> mark >> id;) ids.at(std::stoul(mark.substr(1)) - 1) = id;
  sh(testing::gitCmd() + " -C " + bare + " update-ref -d refs/heads/ahead");
  return ids;
}

// Fetches cut short again and again, each in the middle of its pack, while
// the origin moves on by a commit of fresh content between attempts (a remote
// too slow for the ceiling, a worker restarted over and over); every tenth
// attempt the remote answers at full speed and the cycle gets through. The
// checkout's git directory stays the size of one that fetched the same
// history undisturbed.
TEST_F(CheckoutTest, SoakOfFetchesCutShortKeepsTheCheckoutItsSize) {
  const std::string token = "soak-T0ken-secret";
  testing::GitHttpServer server(tmp.path(), {.tls = true, .password = token, .limitRate = "1m"});
  ScopedEnv tokenEnv("KAVRO_GITEA_TOKEN", token.c_str());
  ScopedEnv ca("GIT_SSL_CAINFO", server.caFile().c_str());
  const std::string slow = server.url() + "/origin.git";
  const std::string fast = "file://" + origin->bare();
  const std::string cut = tmp / "ws/cut";
  const std::string calm = tmp / "ws/calm";
  // One cycle that gets through: the repair of what the last one left, then the sync.
  auto sync = [&](const std::string& repo) {
    auto co = CheckoutDir::open(repo);
    ASSERT_TRUE(co.has_value());
    if (co->unfinished().work != Work::None) {
      ASSERT_TRUE(co->recover().has_value());
    }
    ASSERT_TRUE(ensureRepo(ctx, *co, fast).has_value());
    const Status moved = checkoutRevision(ctx, *co, origin->head());
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
  };
  sync(cut);
  sync(calm);
  // Some 110 KB of pack each: 150 files of fresh content and the trees above them.
  const std::vector<std::string> ahead = commitsAhead(origin->bare(), 130, 150);

  std::mt19937 random(20240611);
  int cuts = 0;
  for (int attempt = 1; cuts < 101 && attempt <= static_cast<int>(ahead.size()); ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string& head = ahead[static_cast<std::size_t>(attempt - 1)];
    sh(testing::gitCmd() + " -C " + origin->bare() + " update-ref refs/heads/main " + head);
    const std::uintmax_t at = std::uniform_int_distribution<std::uintmax_t>(16, 96)(random) * 1024;
    {
      // A partial pack of this attempt's fetch that has reached `at`.
      const auto before = partialPacks(cut);
      auto reached = [&] {
        for (const auto& [name, size] : partialPacks(cut)) {
          if (!before.count(name) && size >= at) return true;
        }
        return false;
      };
      // The next cycle repairs what the last one left.
      auto co = CheckoutDir::open(cut);
      ASSERT_TRUE(co.has_value());
      if (co->unfinished().work != Work::None) {
        ASSERT_TRUE(co->recover().has_value());
      }
      CancelToken stop;
      std::atomic<bool> over{false};
      std::thread watch([&] {
        while (!over && !reached()) std::this_thread::sleep_for(1ms);
        stop.cancel();
      });
      const Status ensured = ensureRepo(stop, *co, slow);
      const Status moved = ensured ? checkoutRevision(stop, *co, head) : ensured;
      over = true;
      watch.join();
      if (!moved && reached()) ++cuts;
    }
    if (attempt % 10 == 0) {
      sync(cut);
      sync(calm);
    }
  }
  ASSERT_GE(cuts, 101) << "too few fetches were cut short in the middle of their pack";
  sync(cut);
  sync(calm);
  EXPECT_EQ(objectLeftovers(cut), std::vector<std::string>{});
  EXPECT_EQ(currentGitSHA(cut), origin->head());
  const long cutUse = diskUse(cut);
  const long calmUse = diskUse(calm);
  EXPECT_LE(cutUse * 10, calmUse * 12) << cutUse << " KiB cut short, " << calmUse << " KiB undisturbed";
  std::cerr << "disk use: " << cutUse << " KiB cut short " << cuts << " times, " << calmUse << " KiB undisturbed\n";
}

TEST_F(CheckoutTest, ValuesThatLookLikeOptionsAreRefused) {
  const std::string marker = tmp / "pwned";
  const Status url = ensure(ctx, tmp / "repo", "  --upload-pack=touch " + marker);
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_NE(url.error().message().find("refusing repository URL \"--upload-pack=touch "), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp / "repo")) << "nothing is cloned into the directory the hold made";

  EXPECT_FALSE(fs::exists(marker));
}

// A repository URL may name any of git's transports: "ext::" runs a command,
// "fd::" speaks over a descriptor of the worker's, "<name>::" runs a remote
// helper of that name. Only file, git, http, https and ssh run, even where the
// host's git configuration allows every transport, unless the operator's own
// GIT_ALLOW_PROTOCOL says otherwise.
TEST_F(CheckoutTest, OnlyKnownTransportsRunUnlessTheOperatorAllowsMore) {
  std::ofstream(tmp / "home/.gitconfig") << "[protocol]\n\tallow = always\n";
  fs::create_directories(tmp / "bin");
  std::ofstream(tmp / "bin/git-remote-evil") << "#!/bin/sh\ntouch " << (tmp / "helper-ran") << "\nexit 1\n";
  fs::permissions(tmp / "bin/git-remote-evil", fs::perms::owner_all);
  ScopedEnv path("PATH", (tmp / "bin:/usr/bin:/bin").c_str());
  struct Case {
    std::string url;
    std::string transport;
    std::string marker;  // what the transport leaves when it runs; empty: nothing
    std::string said;    // what it says when it runs; empty: nothing asked
  };
  const Case cases[] = {
      {"ext::sh -c touch% " + (tmp / "ext-ran"), "ext", tmp / "ext-ran", ""},
      {"evil::https://example.invalid/r.git", "evil", tmp / "helper-ran", ""},
      // git reads the descriptor, which the worker never leaves open for it,
      // and then waits on the other direction for ever: the stall limit ends it.
      {"fd::3", "fd", "", "error: read(remote input) failed: Bad file descriptor"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string refusal = "fatal: transport '" + c.transport + "' not allowed";
    const Status refused = ensure(ctx, tmp / ("refused/" + std::to_string(n)), c.url);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find(refusal), std::string::npos) << refused.error().message();
    if (!c.marker.empty()) {
      EXPECT_FALSE(fs::exists(c.marker));
    }

    ScopedEnv allowed("GIT_ALLOW_PROTOCOL", ("file:" + c.transport).c_str());
    ScopedEnv stall("KAVRO_GIT_STALL_TIMEOUT", "1s");  // for a transport that hangs
    const Status ran = ensure(ctx, tmp / ("allowed/" + std::to_string(n++)), c.url);
    EXPECT_FALSE(ran.has_value()) << "none of them is a repository";
    if (!ran.has_value()) {
      EXPECT_EQ(ran.error().message().find(refusal), std::string::npos) << ran.error().message();
      if (!c.said.empty()) {
        EXPECT_NE(ran.error().message().find(c.said), std::string::npos)
            << "the operator's own list is honoured: " << ran.error().message();
      }
    }
    if (!c.marker.empty()) {
      EXPECT_TRUE(fs::exists(c.marker)) << "the operator's own list is honoured";
    }
  }
  // The known transports still run: a local path is "file".
  EXPECT_TRUE(ensure(ctx, tmp / "local", origin->bare()).has_value());
}

// The token flow against real smart-HTTP servers with Basic auth, through the
// checkout's own commands (git's askpass itself is tested where git runs alone).
class TokenFlowTest : public CheckoutTest {
 protected:
  void SetUp() override {
    CheckoutTest::SetUp();
    testing::prepareTokenFlow(tmp.path());
    path_ = std::make_unique<ScopedEnv>("PATH", (tmp / "bin:/usr/bin:/bin").c_str());
  }

  void expectTokenNowhere(const std::string& token) { testing::expectTokenNowhere(tmp.path(), token); }
  static bool received(const testing::GitHttpServer& server, const std::string& token) {
    return testing::receivedToken(server, token);
  }

  std::unique_ptr<ScopedEnv> path_;
};

// A partial clone from the token-protected server: each later checkout
// fetches the blobs it lacks on demand, through the askpass with the token;
// looking for a commit never asks the server; and the token stays out of
// every file and every command line, git's own included (as GIT_TRACE
// records them).
TEST_F(TokenFlowTest, PartialCloneFetchesBlobsOnDemandWithTheToken) {
  const std::string token = "partial-T0ken-secret";
  sh(testing::gitCmd() + " -C " + origin->bare() + " config uploadpack.allowFilter true");
  testing::GitHttpServer server(tmp.path(), {.tls = true, .password = token});
  ScopedEnv tokenEnv("KAVRO_GITEA_TOKEN", token.c_str());
  ScopedEnv ca("GIT_SSL_CAINFO", server.caFile().c_str());
  const std::string trace = tmp / "git-trace.log";
  ScopedEnv traced("GIT_TRACE", trace.c_str());
  const FetchShape shape{.filter = "blob:none"};
  const std::string repo = tmp / "checkouts/partial";
  const std::string url = server.url() + "/origin.git";
  auto co = CheckoutDir::open(repo);
  ASSERT_TRUE(co.has_value());
  std::vector<std::string> ids;
  for (const char* what : {"first blobs", "new blobs"}) {
    SCOPED_TRACE(what);
    ids.push_back(origin->rewriteTree(what));
    ASSERT_TRUE(ensureRepo(ctx, *co, url, shape).has_value());
    const Status moved = checkoutRevision(ctx, *co, ids.back(), {}, shape);
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    EXPECT_EQ(currentGitSHA(repo), ids.back());
    EXPECT_EQ(git(repo, "status --porcelain"), "");
  }
  EXPECT_EQ(git(repo, "config remote.origin.promisor"), "true");
  const std::string ran = testing::readFile(trace);
  EXPECT_NE(ran.find("trace: run_command: git -c fetch.negotiationAlgorithm=noop fetch origin"), std::string::npos)
      << "the checkout fetched its blobs on demand: " << ran;
  EXPECT_EQ(ran.find(token), std::string::npos);
  EXPECT_TRUE(received(server, token));

  // Back to the first commit, whose blobs are there: the server hears nothing.
  const std::string heard = server.accessLog();
  ASSERT_TRUE(ensureRepo(ctx, *co, url, shape).has_value());
  ASSERT_TRUE(checkoutRevision(ctx, *co, ids.front(), {}, shape).has_value());
  EXPECT_EQ(server.accessLog(), heard);
  // A commit the checkout lacks is looked for without asking the server; the fetch then brings it.
  const std::string third = origin->rewriteTree("third blobs");
  ASSERT_TRUE(checkoutRevision(ctx, *co, third, {}, shape).has_value());
  // git asks without credentials first, and again with the token after the
  // 401: a look for the commit that had reached the server would leave a 401
  // with nothing after it.
  int refused = 0;
  int admitted = 0;
  std::istringstream log(server.accessLog().substr(heard.size()));
  for (std::string line; std::getline(log, line);) {
    if (line.find("/info/refs?") == std::string::npos) continue;
    refused += line.find(" 401 ") != std::string::npos;
    admitted += line.find(" 200 ") != std::string::npos;
  }
  EXPECT_EQ(refused, admitted) << server.accessLog().substr(heard.size());
  EXPECT_GE(admitted, 1);
  expectTokenNowhere(token);
}

}  // namespace
}  // namespace kavro::checkout
