#include "sync/sync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "checkout/checkout.h"
#include "checkout/hold.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/git_fixture.h"
#include "tests/support/temp_dir.h"

namespace kavro::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;

struct Report {
  std::string current, desired, status, error;
  bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << r.status << "(" << r.current << ", " << r.desired << ", " << r.error << ")";
}

// A scripted control service in front of a real git origin: the desired-state
// reply and the answer to each report status are set per test.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    fs::create_directories(tmp / "home");
    env_.push_back(std::make_unique<ScopedEnv>("HOME", (tmp / "home").c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1"));
    env_.push_back(std::make_unique<ScopedEnv>("KAVRO_GITEA_TOKEN", nullptr));
    env_.push_back(std::make_unique<ScopedEnv>("PROJECT_GIT_URL", nullptr));
    origin = std::make_unique<testing::GitOrigin>(tmp.path());
    cfg.workerID = "w1";
    cfg.projectID = "p1";
    cfg.repoDir = tmp / "ws/projects/p1";
    server.setHandler([this](const testing::RecordedRequest& req) {
      if (req.method == "GET") return desiredReply;
      const auto body = nlohmann::json::parse(req.body);
      const std::string status = body["sync_status"];
      auto it = refusals.find(status);
      return it == refusals.end() ? testing::reply(200, "{}") : it->second;
    });
  }

  void desire(const std::string& sha, const std::string& deployURL = "", const std::string& projectURL = "",
              bool ok = true) {
    nlohmann::json body = {{"ok", ok}, {"project", {{"git_url", projectURL}}},
                           {"deployment", {{"git_sha", sha}, {"git_url", deployURL}, {"git_ref", "main"}}}};
    desiredReply = testing::reply(200, body.dump());
  }

  std::vector<Report> reports() {
    std::vector<Report> out;
    for (const auto& r : server.requests()) {
      if (r.method != "POST") continue;
      EXPECT_EQ(r.target, "/api/project-worker/w1/sync");
      const auto b = nlohmann::json::parse(r.body);
      out.push_back({b["current_git_sha"], b["desired_git_sha"], b["sync_status"], b["sync_error"]});
    }
    return out;
  }

  Status cycle() {
    control::Client client(server.url(), "k", std::make_shared<control::HttpTransport>(control::TransportOptions{}),
                           {0ms, 5ms, 5ms, 5ms});
    return syncOnce(ctx, client, cfg, hold);
  }

  testing::TempDir tmp;
  testing::FakeHttpServer server;
  CancelToken ctx;
  Config cfg;
  CheckoutHold hold;  // the worker's, from cycle to cycle
  std::unique_ptr<testing::GitOrigin> origin;
  testing::ScriptedReply desiredReply = testing::reply(200, "{}");
  std::map<std::string, testing::ScriptedReply> refusals;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(SyncTest, FreshCheckoutIsClonedThenSteadyCyclesOnlyReport) {
  const std::string d = origin->head();
  desire(d, origin->bare());
  ASSERT_TRUE(cycle().has_value());
  EXPECT_EQ(reports(), (std::vector<Report>{{"", d, "syncing", ""}, {d, d, "synced", ""}}));

  // The remote is gone: an unchanged desired commit must not need it.
  fs::rename(origin->bare(), tmp / "elsewhere.git");
  ASSERT_TRUE(cycle().has_value());
  EXPECT_EQ(reports().back(), (Report{d, d, "synced", ""}));
  EXPECT_EQ(reports().size(), 3u);
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(SyncTest, NewDesiredCommitIsFetched) {
  const std::string first = origin->head();
  desire(first, "", origin->bare());  // the project's URL is the third choice
  ASSERT_TRUE(cycle().has_value());
  const std::string second = origin->commit("second");
  desire(second, "", origin->bare());
  ASSERT_TRUE(cycle().has_value());
  const auto r = reports();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[2], (Report{first, second, "syncing", ""}));
  EXPECT_EQ(r[3], (Report{second, second, "synced", ""}));
}

TEST_F(SyncTest, NothingToDeployReportsIdleWithoutGit) {
  ScopedEnv noGit("PATH", "/nonexistent");
  for (const char* body : {"{}", R"({"deployment":null})", R"({"deployment":{}})", R"({"deployment":{"git_sha":" \t"}})"}) {
    SCOPED_TRACE(body);
    desiredReply = testing::reply(200, body);
    ASSERT_TRUE(cycle().has_value());
    EXPECT_EQ(reports().back(), (Report{"", "", "idle", ""}));
  }
  EXPECT_EQ(reports().size(), 4u);
  refusals["idle"] = testing::reply(404, "gone");
  const Status refused = cycle();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "HTTP 404: gone");
}

TEST_F(SyncTest, FetchFailureEndsTheCycleSilently) {
  desiredReply = testing::reply(404, "no such worker");
  const Status s = cycle();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "HTTP 404: no such worker");
  EXPECT_TRUE(reports().empty());
  EXPECT_FALSE(fs::exists(cfg.repoDir));
}

TEST_F(SyncTest, NoRepositoryURLFailsBeforeLookingAtTheCheckout) {
  const std::string d = origin->head();
  desire(d, origin->bare());
  ASSERT_TRUE(cycle().has_value());
  desire(d, "  ", "");
  ScopedEnv blank("PROJECT_GIT_URL", " \t ");
  refusals["failed"] = testing::reply(500, "down");  // a lost failure report changes nothing
  const Status s = cycle();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "project has no git_url");
  EXPECT_EQ(reports().back(), (Report{"", d, "failed", "project has no git_url"}));
}

TEST_F(SyncTest, EnvironmentURLWinsTrimmed) {
  const std::string d = origin->head();
  desire(d, "/nonexistent/deploy.git", "/nonexistent/project.git");
  ScopedEnv url("PROJECT_GIT_URL", ("  " + origin->bare() + "\n").c_str());
  ASSERT_TRUE(cycle().has_value());
  EXPECT_EQ(reports().back(), (Report{d, d, "synced", ""}));
}

TEST_F(SyncTest, RefusedSyncingReportStopsBeforeGit) {
  desire(origin->head(), origin->bare());
  refusals["syncing"] = testing::reply(409, "not now");
  const Status s = cycle();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "HTTP 409: not now");
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_TRUE(fs::is_empty(cfg.repoDir)) << "the hold's directory, and nothing cloned into it";
}

TEST_F(SyncTest, GitFailuresAreReportedAndReturnedUnchanged) {
  // ensureRepo fails: a repository that is not there.
  const std::string d = origin->head();
  const std::string missing = tmp / "missing.git";
  desire(d, missing);
  refusals["failed"] = testing::reply(404, "refused too");
  const Status clone = cycle();
  ASSERT_FALSE(clone.has_value());
  EXPECT_EQ(clone.error().message().rfind("git clone --no-checkout " + missing + " " + cfg.repoDir +
                                              "/.kavro-git-clone: fatal: ",
                                          0),
            0u)
      << clone.error().message();
  EXPECT_EQ(reports(), (std::vector<Report>{{"", d, "syncing", ""}, {"", d, "failed", clone.error().message()}}));
  EXPECT_EQ(exitStatus(clone.error()), 128) << "the git error comes back itself, not wrapped";

  // checkoutRevision fails: an unknown commit, after a successful clone.
  fs::remove_all(cfg.repoDir);
  const std::string unknown = "0123456789abcdef0123456789abcdef01234567";
  desire(unknown, origin->bare());
  const Status checkout = cycle();
  ASSERT_FALSE(checkout.has_value());
  EXPECT_EQ(checkout.error().message(), "commit " + unknown + " is not in the repository after the fetch from origin");
  const auto r = reports();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[2], (Report{"", unknown, "syncing", ""}));
  // The clone wrote no tree, and HEAD names no commit until one is written.
  EXPECT_EQ(r[3], (Report{"", unknown, "failed", checkout.error().message()}));
}

TEST_F(SyncTest, DesiredIdIsTrimmedAndComparedWithoutCaseButReportedAsReceived) {
  const std::string d = origin->head();
  std::string upper = d;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  for (const std::string& desired : {" " + d + " ", upper}) {
    SCOPED_TRACE(desired);
    fs::remove_all(cfg.repoDir);
    const size_t before = reports().size();
    desire(desired, origin->bare(), "", /*ok=*/false);
    ASSERT_TRUE(cycle().has_value());
    ASSERT_TRUE(cycle().has_value());
    const auto r = reports();
    EXPECT_EQ(std::vector<Report>(r.begin() + static_cast<long>(before), r.end()),
              (std::vector<Report>{{"", desired, "syncing", ""}, {d, desired, "synced", ""}, {d, desired, "synced", ""}}))
        << "the second cycle is steady";
  }
}

// Anything but a full object id is refused before git changes the checkout:
// HEAD and the files stay, and nothing is left to repair.
TEST_F(SyncTest, DesiredValuesThatAreNoObjectIdAreRefused) {
  const std::string d = origin->head();
  desire(d, origin->bare());
  ASSERT_TRUE(cycle().has_value());
  std::ofstream(cfg.repoDir + "/README", std::ios::app) << "edited by hand\n";
  for (const std::string& desired : {std::string("HEAD~1"), std::string("main"), d.substr(0, 12),
                                     std::string("main@{5}"), d.substr(0, 20) + " " + d.substr(20)}) {
    SCOPED_TRACE(desired);
    desire(desired, origin->bare());
    const Status refused = cycle();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "desired commit " + quote(desired) + " is not a full commit id (40 or 64 hexadecimal digits)");
    EXPECT_EQ(reports().back(), (Report{d, desired, "failed", refused.error().message()}));
    EXPECT_EQ(checkout::currentGitSHA(cfg.repoDir), d);
    EXPECT_NE(testing::readFile(cfg.repoDir + "/README").find("edited by hand"), std::string::npos);
    ASSERT_NE(hold.held(), nullptr);
    EXPECT_EQ(hold.held()->unfinished().work, checkout::Work::None);
  }
}

TEST_F(SyncTest, RefusedSyncedReportIsTheCyclesError) {
  const std::string d = origin->head();
  desire(d, origin->bare());
  refusals["synced"] = testing::reply(400, "bad");
  const Status s = cycle();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "HTTP 400: bad");
  refusals.clear();
  ASSERT_TRUE(cycle().has_value());
  EXPECT_EQ(reports().back(), (Report{d, d, "synced", ""}));
  EXPECT_EQ(reports().size(), 3u) << "the next cycle found the checkout in place";
}

}  // namespace
}  // namespace kavro::sync

namespace kavro::sync {
namespace {

// The test's own command as /proc shows it (its first argument).
std::string ownCommand() {
  const std::string cmdline = testing::readFile("/proc/self/cmdline");
  return cmdline.substr(0, cmdline.find('\0'));
}

// While another worker holds the checkout, the cycle runs no git there (not
// even the revision query) and reports who holds it, every cycle; it takes
// over once the other has let go. From then on the checkout is held between
// cycles too: the other cannot take it back.
TEST_F(SyncTest, CheckoutHeldByAnotherWorkerIsReportedWithoutRunningGitThenHeldForGood) {
  const std::string d = origin->head();
  desire(d, origin->bare());
  auto other = std::make_unique<CheckoutHold>();
  ASSERT_TRUE(other->take(cfg.repoDir).has_value());
  const std::string held = "checkout " + cfg.repoDir + " is in use: " + (tmp / "ws/projects/p1") +
                           " is locked by process " + std::to_string(::getpid()) + " (" + ownCommand() +
                           "); this worker takes it over once that process ends";
  {
    ScopedEnv noGit("PATH", "/nonexistent");  // any git the cycle started would fail otherwise
    for (int i = 0; i < 2; ++i) {
      const Status refused = cycle();
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message(), held);
      EXPECT_EQ(reports().back(), (Report{"", d, "failed", held}));
      EXPECT_EQ(hold.held(), nullptr);
    }
  }
  EXPECT_FALSE(fs::exists(cfg.repoDir + "/.git")) << "nothing cloned";

  other.reset();
  ASSERT_TRUE(cycle().has_value());
  EXPECT_EQ(reports().back(), (Report{d, d, "synced", ""}));
  EXPECT_EQ(reports().size(), 4u);
  other = std::make_unique<CheckoutHold>();
  const auto retake = other->take(cfg.repoDir);
  ASSERT_FALSE(retake.has_value()) << "the checkout is held between cycles";
  EXPECT_EQ(retake.error().message(), held);
  ASSERT_TRUE(cycle().has_value());
  EXPECT_EQ(reports().back(), (Report{d, d, "synced", ""}));
}

// A hold follows the path to where it leads at each cycle: a link moved to
// another checkout lets the first go and takes the second.
TEST(CheckoutHoldTest, FollowsThePathToTheCheckoutItLeadsToNow) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "a");
  fs::create_directories(tmp / "b");
  fs::create_directory_symlink(tmp / "a", tmp / "current");
  CheckoutHold hold;
  auto first = hold.take(tmp / "current");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ((*first)->dir(), tmp / "a");
  EXPECT_EQ(hold.take(tmp / "a").value(), *first) << "the same checkout, held already";
  EXPECT_FALSE(checkout::CheckoutDir::open(tmp / "a").has_value());

  fs::remove(tmp / "current");
  fs::create_directory_symlink(tmp / "b", tmp / "current");
  auto second = hold.take(tmp / "current");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ((*second)->dir(), tmp / "b");
  EXPECT_FALSE(checkout::CheckoutDir::open(tmp / "b").has_value());
  EXPECT_TRUE(checkout::CheckoutDir::open(tmp / "a").has_value()) << "the first one is let go";
}

}  // namespace
}  // namespace kavro::sync

namespace kavro::sync {
namespace {

// The lines of `path`, one per run of a command that appends one; none when it is not there.
std::vector<std::string> runsIn(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A post-sync command that leaves the checkout at its commit but with HEAD on
// a branch (a build that runs "git checkout -B"): the next cycle puts HEAD
// back, detached at the same commit, which is no new commit: the command does
// not run again, whether it succeeded (no run for every cycle) or failed (its
// wait after the failure still holds).
TEST_F(SyncTest, PostSyncCommandThatAttachesHeadRunsOnceForItsCommit) {
  struct Case {
    const char* name;
    int exitStatus;
    const char* status;
  };
  for (const Case& c : {Case{"succeeds", 0, "synced"}, Case{"fails", 3, "failed"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cfg.repoDir);
    hold = CheckoutHold();
    const std::string runs = tmp / (std::string("runs-") + c.name);
    const std::string command = tmp / (std::string("attach-") + c.name);
    std::ofstream(command) << "#!/bin/sh\necho \"$KAVRO_SHA\" >> " << runs
                           << "\ngit checkout -q -B hijacked || exit 99\nexit " << c.exitStatus << "\n";
    fs::permissions(command, fs::perms::owner_all);
    ScopedEnv post("KAVRO_POST_SYNC_COMMAND", command.c_str());
    cfg.pollInterval = 1h;  // a failed run waits an hour before the next
    const std::string d = origin->head();
    desire(d, origin->bare());
    (void)cycle();
    ASSERT_EQ(runsIn(runs), std::vector<std::string>{d});
    ASSERT_EQ(testing::sh("git -C " + cfg.repoDir + " symbolic-ref -q HEAD"), "refs/heads/hijacked\n");
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE("cycle " + std::to_string(i + 2));
      (void)cycle();
      EXPECT_EQ(reports().back().status, c.status) << reports().back();
      EXPECT_EQ(reports().back().current, d);
    }
    EXPECT_EQ(runsIn(runs), std::vector<std::string>{d}) << "one run for one commit";
  }
}

}  // namespace
}  // namespace kavro::sync
