// The built worker whose fetch is cut short: what the fetch left among the
// checkout's objects is gone after the next cycle, which syncs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/git_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_e2e.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::writeDesired;

class CutShortFetchE2E : public testing::WorkerE2E {
 public:
  void SetUp() override {
    WorkerE2E::SetUp();
    state = tmp / "desired.json";
  }

  // A partial pack of at least `bytes` in the checkout.
  bool partialPack(std::uintmax_t bytes) const {
    std::error_code err;
    for (const auto& e : fs::directory_iterator(repo + "/.git/objects/pack", err)) {
      std::error_code sizeErr;
      if (e.path().filename().string().rfind("tmp_pack_", 0) == 0 && fs::file_size(e.path(), sizeErr) >= bytes) {
        return true;
      }
    }
    return false;
  }

  // The worker's environment for the HTTPS server `server`.
  std::map<std::string, std::optional<std::string>> over(const testing::GitHttpServer& server) const {
    return {{"KAVRO_GITEA_TOKEN", kToken}, {"GIT_SSL_CAINFO", server.caFile()}};
  }

  // Syncs the checkout at the origin's head through a server that sends a few
  // hundred KiB a second, then moves the origin on by a commit whose pack
  // takes seconds; `cut` cuts the worker's fetch of it short, and it must
  // leave a partial pack. The next cycle syncs and leaves nothing behind.
  void cutShortWhileReceiving(const std::function<void(const std::string& url, const testing::GitHttpServer&)>& cut) {
    testing::GitHttpServer server(tmp.path(), {.tls = true, .password = kToken, .limitRate = "512k"});
    const std::string gitURL = server.url() + "/origin.git";
    writeDesired(state, gitURL, origin->head());
    const std::string url = startService({"--state", state});
    ASSERT_EQ(runOnce(url, over(server)).exitCode, 0);
    ASSERT_EQ(events().back(), "report synced [" + origin->head() + "] [" + origin->head() + "] []");

    // 3000 files of fresh content: a pack of about 2.3 MB, some 4.5 s at this rate.
    const std::string next = origin->rewriteTree("fresh content", 3000);
    writeDesired(state, gitURL, next);
    cut(url, server);
    ASSERT_TRUE(partialPack(1)) << "the cut left no partial pack: " << testing::readFile(log());

    const auto r = runOnce(url, over(server));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(events().back(), "report synced [" + next + "] [" + next + "] []");
    EXPECT_EQ(objectLeftovers(), std::vector<std::string>{});
    EXPECT_EQ(testing::sh("git -C " + repo + " status --porcelain"), "");
  }

  static constexpr const char* kToken = "cut-T0ken-secret";
  std::string state;
};

TEST_F(CutShortFetchE2E, WorkerKilledWhileTheFetchReceivesItsPack) {
  cutShortWhileReceiving([&](const std::string& url, const testing::GitHttpServer& server) {
    testing::BackgroundProcess worker({testing::kWorker, "--server", url, "--poll-interval", "1h"},
                                      workerEnv(over(server)), tmp / "worker.out", tmp / "worker.err");
    // Some 64 KiB in: well inside the pack, as a kill by the OOM killer or a reboot lands.
    ASSERT_TRUE(testing::eventually([&] { return partialPack(64 * 1024); }, 60s)) << testing::readFile(log());
    worker.killTree();
  });
}

TEST_F(CutShortFetchE2E, FetchCutShortAtTheCeilingWhileItReceivesItsPack) {
  cutShortWhileReceiving([&](const std::string& url, const testing::GitHttpServer& server) {
    auto env = over(server);
    env["KAVRO_GIT_TIMEOUT"] = "2s";
    const auto r = runOnce(url, env);
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("git fetch --prune origin: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("timed out after 2s"), std::string::npos) << r.err;
  });
}

// Killed once the pack is whole and kept, while the fetch updates its refs
// (held at the rename of a ref's lock): the pack's ".keep", which
// would keep it from every repack for good, is gone after the next cycle; the
// pack itself stays for git's housekeeping.
TEST_F(CutShortFetchE2E, WorkerKilledAfterThePackIsKeptLeavesNoKeep) {
  writeDesired(state, "file://" + origin->bare(), origin->head());
  const std::string url = startService({"--state", state});
  ASSERT_EQ(runOnce(url).exitCode, 0);
  const std::string next = origin->rewriteTree("fresh content", 300);
  writeDesired(state, "file://" + origin->bare(), next);
  holdRefUpdates(30);
  auto kept = [&] {
    for (const auto& l : objectLeftovers()) {
      if (l.find(".keep (") != std::string::npos && l.find(": fetch-pack ") != std::string::npos) return true;
    }
    return false;
  };
  {
    testing::BackgroundProcess worker({testing::kWorker, "--server", url, "--poll-interval", "1h"}, workerEnv(),
                                      tmp / "worker.out", tmp / "worker.err");
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(refLock()); }, 60s));
    worker.killTree();
  }
  ASSERT_TRUE(kept()) << "the kill left no kept pack";
  gitShim();

  const auto r = runOnce(url);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(events().back(), "report synced [" + next + "] [" + next + "] []");
  EXPECT_EQ(objectLeftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kavro
