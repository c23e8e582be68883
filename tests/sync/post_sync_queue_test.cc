// The post-sync queue's rules on a real record and a real command: when a run
// is recorded, made, retried, given up and cleared, on a clock the test moves.
#include "sync/post_sync_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/mount.h"
#include "tests/support/recording_observer.h"
#include "tests/support/temp_dir.h"

namespace kavro::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using checkout::PostSyncPending;
using testing::ScopedEnv;

const std::string A(40, 'a'), B(40, 'b'), C(40, 'c');

}  // namespace
}  // namespace kavro::sync

namespace kavro::checkout {
void PrintTo(const PostSyncPending& p, std::ostream* os) {
  *os << "{" << (p.sha.empty() ? "none" : p.sha.substr(0, 1)) << " from " << (p.previous.empty() ? "none" : p.previous.substr(0, 1)) << "}";
}
}  // namespace kavro::checkout

namespace kavro::sync {
namespace {

// A checkout directory with a git directory (so its record is written), a
// post-sync command that notes each run and exits with the status the test
// sets, and a queue on a clock the test moves.
class PostSyncQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir + "/.git");
    std::ofstream(command) << "#!/bin/sh\necho \"$KAVRO_SHA $KAVRO_PREVIOUS_SHA\" >> " << runsFile << "\nexit $(cat "
                           << statusFile << ")\n";
    fs::permissions(command, fs::perms::owner_all);
    exitWith(0);
    reopen();
  }

  // The checkout held again: what the record says on disk.
  void reopen() {
    co.reset();
    auto opened = checkout::CheckoutDir::open(dir);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    co.emplace(std::move(*opened));
  }

  void exitWith(int status) { std::ofstream(statusFile) << status << "\n"; }

  // The runs so far, "<sha> <previous>" each; taken, so each check sees only the new ones.
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    std::ifstream in(runsFile);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(runsFile);
    return out;
  }

  void record(const PostSyncPending& pending) { ASSERT_TRUE(co->setPostSync(pending).has_value()); }

  Status settle(const std::string& id, bool moved, const PostSyncSettings* known = nullptr) {
    return queue.settle(ctx, *co, id, moved, known, "p1", "w1", 10s);
  }

  PostSyncSettings settings() const { return {command, 10s}; }

  testing::TempDir tmp;
  const std::string dir = tmp / "checkout";
  const std::string command = tmp / "post-sync";
  const std::string runsFile = tmp / "runs";
  const std::string statusFile = tmp / "status";
  CancelToken ctx;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  PostSyncQueue queue{[this] { return now; }};
  std::optional<checkout::CheckoutDir> co;
};

TEST_F(PostSyncQueueTest, RecordsARunForEachMoveToAnotherCommitBeforeTheCheckoutChanges) {
  struct Case {
    const char* name;
    PostSyncPending before;
    bool command;
    std::string from, to;
    PostSyncPending want;
  };
  const std::string upperA = std::string(40, 'A');
  const Case cases[] = {
      {"a move, nothing pending", {}, true, A, B, {B, A}},
      {"a clone: from no commit", {}, true, "", B, {B, ""}},
      {"no command: nothing to record", {}, false, A, B, {}},
      {"the same commit again is no move", {}, true, A, upperA, {}},
      {"the same commit keeps what is pending for it", {A, C}, true, A, A, {A, C}},
      {"the run still pending keeps the commit it came from", {B, C}, true, A, B, {B, C}},
      {"a run for another commit gives way", {C, A}, true, A, B, {B, A}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record(c.before);
    PostSyncSettings s = settings();
    if (!c.command) s.command.clear();
    ASSERT_TRUE(queue.recordMove(*co, s, c.from, c.to).has_value());
    reopen();
    EXPECT_EQ(co->postSync(), c.want) << "on disk, before any run";
    EXPECT_TRUE(runs().empty());
  }
}

TEST_F(PostSyncQueueTest, AMoveThatFailedPutsBackWhatWasPendingOnlyWhenTheTreeIsAsItWas) {
  for (const bool asItWas : {true, false}) {
    SCOPED_TRACE(asItWas ? "tree as it was" : "checkout left half done");
    record({A, C});
    ASSERT_TRUE(queue.recordMove(*co, settings(), A, B).has_value());
    queue.moveFailed(*co, asItWas);
    reopen();
    EXPECT_EQ(co->postSync(), (asItWas ? PostSyncPending{A, C} : PostSyncPending{B, A}));
  }
}

// A record that cannot be written when the run pending before is put back:
// the move's failure is the cycle's, and the lost run is told in the log.
TEST_F(PostSyncQueueTest, ARunThatCannotBePutBackAfterAFailedMoveIsNoticed) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs as the git directory needs root";
  co.reset();
  testing::TmpfsMount disk(dir + "/.git", "size=64k");
  if (!disk.mounted()) GTEST_SKIP() << "this machine does not let a tmpfs be mounted: " << disk.error();
  reopen();
  record({A, C});
  ASSERT_TRUE(queue.recordMove(*co, settings(), A, B).has_value());
  const std::string filler = dir + "/.git/filler";
  {
    std::ofstream fill(filler);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      fill.flush();
    }
  }
  testing::RecordingObserver seen;
  {
    observe::Installed installed(seen);
    queue.moveFailed(*co, true);
  }
  ASSERT_EQ(seen.notices.size(), 1u);
  EXPECT_EQ(seen.notices[0].first, "post-sync");
  EXPECT_EQ(seen.notices[0].second.rfind("the run pending for " + A + " before the move is dropped: ", 0), 0u)
      << seen.notices[0].second;
  EXPECT_NE(seen.notices[0].second.find(": no space left on device"), std::string::npos) << seen.notices[0].second;
  fs::remove(filler);
  reopen();
  EXPECT_EQ(co->postSync(), (PostSyncPending{B, A})) << "what the record still says";
  co.reset();
}

TEST_F(PostSyncQueueTest, SettlesThePendingRunOnce) {
  struct Case {
    const char* name;
    PostSyncPending pending;
    bool command;
    int exitStatus;
    std::vector<std::string> ran;
    std::string error;  // empty: settled
    PostSyncPending after;
  };
  const Case cases[] = {
      {"nothing pending", {}, true, 0, {}, "", {}},
      {"a run that succeeds is cleared", {B, A}, true, 0, {B + " " + A}, "", {}},
      {"one that fails stays", {B, A}, true, 3, {B + " " + A}, "exit status 3", {B, A}},
      {"one for a commit the checkout left is dropped", {C, A}, true, 0, {}, "", {}},
      {"one with no command set any more is given up", {B, A}, false, 0, {}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record(c.pending);
    exitWith(c.exitStatus);
    ScopedEnv env("KAVRO_POST_SYNC_COMMAND", c.command ? command.c_str() : nullptr);
    const Status got = settle(B, true);
    EXPECT_EQ(runs(), c.ran);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "post-sync command " + command + ": " + c.error);
    }
    reopen();
    EXPECT_EQ(co->postSync(), c.after) << "on disk";
  }
}

TEST_F(PostSyncQueueTest, ReadsTheSettingsOnlyWhenARunIsPending) {
  ScopedEnv bad("KAVRO_POST_SYNC_COMMAND", "relative/path");
  EXPECT_TRUE(settle(B, false).has_value()) << "nothing pending: the settings do not matter";
  record({B, A});
  const Status refused = settle(B, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "invalid value \"relative/path\" for KAVRO_POST_SYNC_COMMAND: not an absolute path");
  const PostSyncSettings known = settings();
  EXPECT_TRUE(settle(B, false, &known).has_value()) << "the settings the cycle read win";
  EXPECT_EQ(runs(), std::vector<std::string>{B + " " + A});
}

// A failing run is made again once its wait is over: one poll interval,
// doubled at each failure, counted from the end of the failed run. In
// between, its failure stands. A move to the commit starts afresh, and a stop
// of the worker counts no failure.
TEST_F(PostSyncQueueTest, RetriesAFailingRunAtDoublingWaits) {
  struct Step {
    const char* name;
    std::chrono::seconds advance;  // before the step
    bool moved;
    bool cancelled;
    int exitStatus;
    bool runs;
    bool settled;
  };
  const Step steps[] = {
      {"the first run fails", 0s, true, false, 3, true, false},
      {"within its wait of 10s", 9s, false, false, 0, false, false},
      {"its wait is over", 1s, false, false, 4, true, false},
      {"within the second wait of 20s", 19s, false, false, 0, false, false},
      {"a stop cuts it short", 1s, false, true, 0, false, false},
      {"the stop counted no failure: the third wait is 40s", 0s, false, false, 5, true, false},
      {"within the third wait", 39s, false, false, 0, false, false},
      {"a move to the commit runs at once", 0s, true, false, 6, true, false},
      {"and waits 10s again", 9s, false, false, 0, false, false},
      {"the run that succeeds ends it", 1s, false, false, 0, true, true},
  };
  ScopedEnv env("KAVRO_POST_SYNC_COMMAND", command.c_str());
  record({B, A});
  std::string lastFailure;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    now += s.advance;
    exitWith(s.exitStatus);
    CancelToken stop;
    if (s.cancelled) stop.cancel();
    const Status got = queue.settle(s.cancelled ? stop : ctx, *co, B, s.moved, nullptr, "p1", "w1", 10s);
    EXPECT_EQ(runs().size(), s.runs ? 1u : 0u);
    EXPECT_EQ(got.has_value(), s.settled);
    if (!got && s.cancelled) {
      EXPECT_EQ(got.error().kind(), ErrorKind::Cancelled);
    }
    if (!got && !s.cancelled) {
      if (s.runs) {
        lastFailure = got.error().message();
        EXPECT_EQ(lastFailure, "post-sync command " + command + ": exit status " + std::to_string(s.exitStatus));
      } else {
        EXPECT_EQ(got.error().message(), lastFailure) << "the last failure stands";
      }
    }
    EXPECT_EQ(co->postSync(), (s.settled ? PostSyncPending{} : PostSyncPending{B, A}));
  }
}

// The failures are the held checkout's: another one starts with none.
TEST_F(PostSyncQueueTest, ForgetsItsFailuresWithTheCheckout) {
  const PostSyncSettings known = settings();
  record({B, A});
  exitWith(3);
  ASSERT_FALSE(settle(B, false, &known).has_value());
  ASSERT_FALSE(settle(B, false, &known).has_value());
  EXPECT_EQ(runs().size(), 1u) << "waiting";
  queue.forget();
  ASSERT_FALSE(settle(B, false, &known).has_value());
  EXPECT_EQ(runs().size(), 1u) << "no wait after the checkout changed hands";
}

}  // namespace
}  // namespace kavro::sync
