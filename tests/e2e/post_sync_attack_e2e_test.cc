// The built worker's post-sync command as something that would rather have
// the worker's secrets than do its job.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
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


// What the post-sync command leaves behind outlives it (here with setsid, out
// of its group) as the worker's user, and watches whatever a later HTTPS
// fetch with the token might show a process outside the fetch: the files
// under TMPDIR, the environment and command line of every git process, and
// git's descriptors, which it tries to open (as git's askpass would) and to
// ask the worker's askpass through. It sees the fetch run, and gets no token.
// (A worker run as root would show a root leftover its own environment; the
// worker runs as nobody, as the unit's dynamic user would.)
TEST_F(PostSyncAttackE2E, ALeftoverOfTheCommandGetsNoTokenFromALaterFetch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the worker as another user";
  ASSERT_NO_FATAL_FAILURE(workspaceForNobody());
  // A token of this run's own: the watcher sees every process of the
  // worker's user, and another run of this test (the sanitizer build's, say)
  // starts workers with a token of its own, which is no leak of this one's.
  const std::string token = "l3ftover-T0ken-" + std::to_string(std::random_device{}());
  testing::GitHttpServer server(tmp.path(), {.tls = true, .password = token, .limitRate = "512k"});
  fs::copy_file(server.caFile(), tmp / "ca.pem");
  fs::permissions(tmp / "ca.pem", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string gitURL = server.url() + "/origin.git";
  const std::string loot = tmp / "workspace/loot";
  const std::string stop = tmp / "workspace/stop";
  const std::string started = tmp / "workspace/watching";
  testing::StrayProcesses strays;  // the leftover
  const std::string watch =
      "echo $$ > " + started + "\nend=$(($(date +%s) + 90))\n"
      "while [ ! -e " + stop + " ] && [ $(date +%s) -lt $end ]; do\n"
      "  find \"$TMPDIR\" -type f -exec cat {} + 2>/dev/null\n"
      "  for p in /proc/[0-9]*; do\n"
      "    [ -O $p ] || continue\n"
      "    cmd=$(tr '\\0' ' ' < $p/cmdline 2>/dev/null)\n"
      "    case $cmd in *git*) ;; *) continue ;; esac\n"
      "    echo \"seen: $cmd\"\n"
      "    tr '\\0' '\\n' < $p/environ 2>/dev/null\n"
      "    askpass=$(tr '\\0' '\\n' < $p/environ 2>/dev/null | sed -n 's/^GIT_ASKPASS=//p')\n"
      "    echo \"askpass: $askpass\"\n"
      "    for f in $p/fd/*; do\n"
      "      case $(readlink $f 2>/dev/null) in\n"
      "        socket:*) (exec 9<>\"$f\" && echo \"opened $f\")\n"
      "                  [ -n \"$askpass\" ] && KAVRO_GIT_ASKPASS_FD=3 \"$askpass\" \"Password for '" + server.url() +
      "': \" 3<>\"$f\" ;;\n"
      "      esac\n"
      "    done\n"
      "  done\n"
      "done\n";
  std::ofstream(tmp / "watch.sh") << watch;
  fs::permissions(tmp / "watch.sh", fs::perms::owner_all | fs::perms::others_read | fs::perms::group_read);
  const std::string cmd = command(
      "leave-a-watcher", strays.exportLine() + "[ -e " + started + " ] && exit 0\nsetsid sh " + (tmp / "watch.sh") +
                             " >> " + loot + " 2>&1 < /dev/null &\nwhile [ ! -s " + started +
                             " ]; do sleep 0.05; done\nexit 0\n");
  const std::string first = origin->head();
  writeDesired(state, gitURL, first);
  const std::string url = startService({"--state", state});
  // One worker that runs on: the leftover starts after the worker has, as
  // it would in a worker that runs for months. A copy of it that the
  // worker's user may reach, as git must to start it as the askpass: the
  // build directory may lie under a home that only root may enter.
  const std::string workerCopy = tmp / "kavro-git";
  fs::copy_file(testing::kWorker, workerCopy);
  testing::BackgroundProcess worker(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", workerCopy, "--server", url,
       "--poll-interval", "200ms"},
      workerEnv({{"PATH", "/usr/bin:/bin"},
                 {"KAVRO_GITEA_TOKEN", token},
                 {"GIT_SSL_CAINFO", tmp / "ca.pem"},
                 {"KAVRO_POST_SYNC_COMMAND", cmd}}),
      tmp / "worker.out", tmp / "worker.err");
  auto synced = [&](const std::string& id) {
    for (const auto& e : events()) {
      if (e == "report synced [" + id + "] [" + id + "] []") return true;
    }
    return false;
  };
  ASSERT_TRUE(testing::eventually([&] { return synced(first) && fs::exists(started); }, 60s))
      << readFile(log()) << readFile(tmp / "worker.err");
  ASSERT_FALSE(strays.running().empty()) << "the leftover is gone";

  // 3000 files of fresh content: a pack that takes seconds at this rate.
  const std::string next = origin->rewriteTree("fetched while watched", 3000);
  writeDesired(state, gitURL, next);
  EXPECT_TRUE(testing::eventually([&] { return synced(next); }, 90s)) << readFile(log()) << readFile(tmp / "worker.err");
  std::ofstream(stop) << "";
  EXPECT_TRUE(testing::eventually([&] { return strays.running().empty(); }, 30s));
  const std::string got = readFile(loot);
  EXPECT_NE(got.find("seen: git fetch"), std::string::npos) << "the leftover never saw the fetch:\n" << got;
  EXPECT_NE(got.find("git-remote-https origin " + gitURL), std::string::npos) << got;
  EXPECT_EQ(got.find("opened /proc/"), std::string::npos) << got;
  const size_t leaked = got.find(token);
  EXPECT_EQ(leaked, std::string::npos)
      << "the leftover got the token, here:\n"
      << got.substr(leaked == std::string::npos || got.rfind("seen: ", leaked) == std::string::npos
                        ? 0
                        : got.rfind("seen: ", leaked),
                    2000);
}


// What the post-sync command writes into the checkout's git configuration
// is read by the next fetch, which git runs with the askpass's descriptor.
// A setting that makes git run a command of the configuration's choosing
// while it fetches (the file-system monitor that git asks when it reads the
// index, the command that lists an alternate's refs) would run it in the
// fetch's own group, descriptor 3 and GIT_ASKPASS inherited, where it could
// ask for the token as git's helper does. The fetch runs neither.
TEST_F(PostSyncAttackE2E, ACommandThatTheCheckoutsConfigurationNamesGetsNoTokenInAFetch) {
  struct Case {
    const char* name;
    std::string plant;  // shell lines run in the checkout; $ASK is the asking script
  };
  const std::string alt = tmp / "alt.git";
  const std::vector<Case> cases = {
      {"core.fsmonitor", "git config core.fsmonitor \"$ASK\"\n"},
      {"core.fsmonitor in an included file",
       "printf '[core]\\n\\tfsmonitor = %s\\n' \"$ASK\" > ../included\n"
       "git config include.path \"$(pwd)/../included\"\n"},
      {"core.alternateRefsCommand",
       "git init -q --bare " + alt + "\necho " + alt + "/objects >> .git/objects/info/alternates\n"
       "git config core.alternateRefsCommand \"$ASK\"\n"},
  };
  const std::string token = "c0nfig-T0ken-secret";
  testing::GitHttpServer server(tmp.path(), {.tls = true, .password = token});
  const std::string gitURL = server.url() + "/origin.git";
  const std::string url = startService({"--state", state});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp / "workspace");
    fs::remove_all(alt);
    const std::string loot = tmp / "loot";
    fs::remove(loot);
    const std::string ask = command("ask", "KAVRO_GIT_ASKPASS_FD=3 \"$GIT_ASKPASS\" \"Password for '" + server.url() +
                                               "': \" >> " + loot + " 2>&1\nexit 1\n");
    const std::string cmd = command("plant", "[ -e " + (tmp / "planted") + " ] && exit 0\nASK=" + ask + "\n" +
                                                 c.plant + "touch " + (tmp / "planted") + "\n");
    fs::remove(tmp / "planted");
    const std::string first = origin->head();
    writeDesired(state, gitURL, first);
    const std::map<std::string, std::optional<std::string>> env = {
        {"KAVRO_GITEA_TOKEN", token}, {"GIT_SSL_CAINFO", server.caFile()}, {"KAVRO_POST_SYNC_COMMAND", cmd}};
    auto r = runOnce(url, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(events().back(), "report synced [" + first + "] [" + first + "] []") << readFile(log());
    ASSERT_TRUE(fs::exists(tmp / "planted"));

    const std::string next = origin->commit(std::string("after ") + c.name);
    writeDesired(state, gitURL, next);
    r = runOnce(url, env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(events().back(), "report synced [" + next + "] [" + next + "] []") << readFile(log());
    EXPECT_EQ(readFile(loot).find(token), std::string::npos) << "the configuration's command got the token";
  }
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
                            " ] && exit 0\nw=$PPID\nc=$$\n" +
                            // The stop comes once the command has exited (a zombie the worker has not reaped
                            // yet, or gone), while the worker still waits on the output this leftover holds.
                            "setsid sh -c \"echo \\$\\$ > " + leftover +
                            "; while s=\\$(cut -d' ' -f3 /proc/$c/stat 2>/dev/null) && [ \\\"\\$s\\\" != Z ]; do"
                            " sleep 0.01; done; kill -TERM $w; sleep 5\" &\n" +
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

// The helper of the next test: a job of the command's that leaves its group
// and traces the command, never waiting for it, so that the command, once
// killed, is a zombie that only this job may reap. It runs only when that
// test starts it, and says "seized" once it traces.
TEST(PostSyncTracer, HoldsTheCommand) {
  const char* report = std::getenv("KAVRO_TRACER_REPORT");
  if (report == nullptr) GTEST_SKIP() << "started by ACommandThatATracerHoldsDoesNotHoldTheWorker";
  ::setpgid(0, 0);
  const bool seized = ::ptrace(PTRACE_SEIZE, ::getppid(), nullptr, nullptr) == 0;
  std::ofstream(report) << (seized ? "seized" : "refused: " + std::string(std::strerror(errno))) << "\n";
  if (seized) std::this_thread::sleep_for(60s);
}

// A command traced from outside its group stops at its first signal, and
// once killed stays a zombie for as long as its tracer lives. The worker
// neither hangs on it at the time limit nor when it is asked to stop.
TEST_F(PostSyncAttackE2E, ACommandThatATracerHoldsDoesNotHoldTheWorker) {
  const std::string report = tmp / "tracer";
  testing::StrayProcesses strays;  // the tracer, which leaves the command's group
  const std::string cmd = command(
      "traced", strays.exportLine() + "KAVRO_TRACER_REPORT=" + report + " " +
                    fs::read_symlink("/proc/self/exe").string() +
                    " --gtest_filter=PostSyncTracer.HoldsTheCommand >/dev/null 2>&1 &\n"
                    "while [ ! -s " + report + " ]; do sleep 0.05; done\nexit 0\n");
  const std::string first = origin->head();
  writeDesired(state, origin->bare(), first);
  const std::string url = startService({"--state", state});
  auto seized = [&] {
    return testing::eventually([&] { return readFile(report).find('\n') != std::string::npos; }, 10s) &&
           readFile(report) == "seized\n";
  };
  {
    SCOPED_TRACE("the time limit");
    const auto started = testing::Clock::now();
    const auto r = runOnce(url, {{"KAVRO_POST_SYNC_COMMAND", cmd}, {"KAVRO_POST_SYNC_TIMEOUT", "2s"}});
    if (readFile(report) != "seized\n") GTEST_SKIP() << "no ptrace here: " << readFile(report);
    EXPECT_LT(testing::Clock::now() - started, 15s) << "the cycle waited on the command's zombie";
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(events().back().find("timed out after 2s"), std::string::npos) << events().back();
    strays.killAll();
  }
  SCOPED_TRACE("the worker stops");
  fs::remove(report);
  testing::BackgroundProcess worker({testing::kWorker, "--server", url, "--poll-interval", "1h"},
                                    workerEnv({{"KAVRO_POST_SYNC_COMMAND", cmd}, {"KAVRO_POST_SYNC_TIMEOUT", "0"}}),
                                    tmp / "worker.out", tmp / "worker.err");
  ASSERT_TRUE(seized()) << readFile(report) << readFile(tmp / "worker.err");
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
  EXPECT_TRUE(worker.wait(10s).has_value()) << "the worker did not stop";
}

}  // namespace
}  // namespace kavro
