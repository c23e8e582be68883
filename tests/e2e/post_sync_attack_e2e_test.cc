// The built worker's post-sync command as something that would rather have
// the worker's secrets than do its job.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/git_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_e2e.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using testing::writeDesired;

class PostSyncAttackE2E : public testing::WorkerE2E {
 public:
  void SetUp() override {
    WorkerE2E::SetUp();
    state = tmp / "desired.json";
  }

  // A command for the worker (readable and runnable by anyone) with `body` as its script.
  std::string command(const std::string& name, const std::string& body) {
    const std::string path = tmp / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return path;
  }

  std::string state;
};

// The command runs as the worker's user, so the kernel would show it the
// worker's own environment, with the service's key and the git token in it,
// at /proc/$PPID/environ, and its memory likewise. The worker keeps both to
// itself: what the command can read of it holds neither secret.
TEST_F(PostSyncAttackE2E, TheCommandCannotReadTheWorkersSecretsThroughProc) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the worker as another user";
  ASSERT_NO_FATAL_FAILURE(workspaceForNobody());
  const std::string loot = tmp / "tmp/loot";
  const std::string cmd =
      command("steal", "echo \"ran for $KAVRO_SHA\" > " + loot + "\nfor f in environ cmdline mem; do cat /proc/$PPID/$f >> " +
                           loot + " 2>/dev/null; done\nexit 0\n");
  const std::string first = origin->head();
  writeDesired(state, origin->bare(), first);
  const std::string url = startService({"--state", state});
  const auto r = testing::runProcess(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", testing::kWorker, "--server", url,
       "--once"},
      workerEnv({{"PATH", "/usr/bin:/bin"},
                 {"KAVRO_GITEA_TOKEN", "gitea-secret-token"},
                 {"KAVRO_POST_SYNC_COMMAND", cmd}}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(events().back(), "report synced [" + first + "] [" + first + "] []") << readFile(log());
  const std::string got = readFile(loot);
  ASSERT_EQ(got.rfind("ran for " + first + "\n", 0), 0u) << got;
  EXPECT_EQ(got.find("e2e-key"), std::string::npos) << "the service's key reached the command";
  EXPECT_EQ(got.find("gitea-secret-token"), std::string::npos) << "the git token reached the command";
}


// A command that has succeeded while something it left behind still holds its
// output: a stop of the worker in those moments (here sent by that leftover,
// as a command restarting the worker's own unit without waiting would) is no
// reason to run it again. The next start finds nothing pending.
TEST_F(PostSyncAttackE2E, ACommandThatSucceededBeforeTheWorkerStoppedDoesNotRunAgain) {
  const std::string runs = tmp / "runs";
  const std::string leftover = tmp / "leftover.pid";
  testing::StrayProcesses strays;  // the leftover, which leaves the command's group
  const std::string cmd = command(
      "restart-worker", strays.exportLine() + "echo \"$KAVRO_SHA\" >> " + runs + "\n[ -e " + leftover +
                            " ] && exit 0\nw=$PPID\n" +
                            "setsid sh -c \"echo \\$\\$ > " + leftover + "; sleep 0.3; kill -TERM $w; sleep 5\" &\n" +
                            "while [ ! -s " + leftover + " ]; do sleep 0.05; done\nexit 0\n");
  const std::string first = origin->head();
  writeDesired(state, origin->bare(), first);
  const std::string url = startService({"--state", state});
  const auto stopped = runOnce(url, {{"KAVRO_POST_SYNC_COMMAND", cmd}});
  EXPECT_EQ(stopped.signal, SIGTERM) << stopped.err;
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(leftover) && !readFile(leftover).empty(); }, 5s));
  ASSERT_GT(std::stoi(readFile(leftover)), 1);
  strays.killAll();

  const auto again = runOnce(url, {{"KAVRO_POST_SYNC_COMMAND", cmd}});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(events().back(), "report synced [" + first + "] [" + first + "] []") << readFile(log());
  EXPECT_EQ(readFile(runs), first + "\n") << "one run for one commit";
}

}  // namespace
}  // namespace kavro
