// The built kavro-git binary, run as an operator runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include <signal.h>

#include "cmd/kavro-git/settings.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/git_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProcessResult;
using testing::runProcess;

const std::string kWorker = std::string(KAVRO_BINARY_DIR) + "/kavro-git";
const std::string kControl = std::string(KAVRO_BINARY_DIR) + "/kavro-control-local";

// The environment of a worker: the settings' variables cleared, then `set`.
std::vector<std::string> workerEnv(const testing::TempDir& tmp, std::map<std::string, std::optional<std::string>> set) {
  std::map<std::string, std::optional<std::string>> env = {
      {"KAVRO_SERVER", std::nullopt},      {"KAVRO_API_KEY", std::nullopt},   {"ZORVEL_TOKEN", std::nullopt},
      {"WORKER_PROJECT_ID", std::nullopt}, {"WORKER_PROFILE_ID", std::nullopt}, {"WORKER_ID", std::nullopt},
      {"PROJECT_REPO_DIR", std::nullopt},  {"WORKSPACE", std::nullopt},       {"PROJECT_GIT_URL", std::nullopt},
      {"KAVRO_GITEA_TOKEN", std::nullopt}, {"KAVRO_GITEA_USER", std::nullopt}, {"HOME", tmp / "home"},
      {"GIT_CONFIG_NOSYSTEM", "1"},        {"TMPDIR", tmp / "tmp"},
  };
  for (auto& [k, v] : set) env[k] = v;
  fs::create_directories(tmp / "home");
  fs::create_directories(tmp / "tmp");
  return testing::environWith(env);
}

TEST(Worker, HelpBadOptionsAndMissingSettings) {
  testing::TempDir tmp;
  const auto env = workerEnv(tmp, {{"KAVRO_API_KEY", "never-shown"}});
  const ProcessResult help = runProcess({kWorker, "-help"}, env);
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err.rfind("Usage of " + kWorker + ":\n  -api-key string\n    \tVarnock API key\n  -once\n", 0), 0u);
  EXPECT_EQ(help.err.find("never-shown"), std::string::npos);

  const ProcessResult bad = runProcess({kWorker, "--poll-interval", "soon"}, env);
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.err, "invalid value \"soon\" for flag -poll-interval: parse error\n" + help.err);

  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
  } cases[] = {
      {{"--once"}, {}, "KAVRO_API_KEY, ZORVEL_TOKEN, or --api-key is required\n"},
      {{"-api-key="}, {{"KAVRO_API_KEY", "k"}}, "KAVRO_API_KEY, ZORVEL_TOKEN, or --api-key is required\n"},
      {{}, {{"ZORVEL_TOKEN", "z"}}, "WORKER_PROJECT_ID or --project-id is required\n"},
      {{"-project-id", "p"}, {{"KAVRO_API_KEY", " k "}}, "WORKER_PROFILE_ID or --profile-id is required\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const ProcessResult r = runProcess([&] {
      std::vector<std::string> argv = {kWorker};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      return argv;
    }(), workerEnv(tmp, c.env));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Worker, FailedRegistrationEndsWithStatusOneAfterTheStartupLine) {
  testing::TempDir tmp;
  testing::FakeHttpServer server;
  server.setDefault(testing::reply(404, ""));
  const ProcessResult r = runProcess(
      {kWorker, "--server", server.url() + "/base//", "--project-id", "p 1", "--profile-id", "web", "--worker-id",
       "w/1", "--repo-dir", tmp / "repo"},
      workerEnv(tmp, {{"KAVRO_API_KEY", "the-key"}}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "register failed: HTTP 404: \n");
  EXPECT_TRUE(std::regex_match(r.out, std::regex("kavro-git ([0-9a-f]{7} \\([0-9a-f]{40}\\)|dev \\(unknown\\)) "
                                                 "worker_id=w/1 project=p 1 profile=web repo=[^ ]+/repo\n")))
      << r.out;
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/base/api/project-worker/register");
  EXPECT_EQ(reqs[0].header("X-API-Key"), "the-key");
  const auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["worker_id"], "w/1");
  EXPECT_EQ(body["sync_status"], "starting");
  EXPECT_FALSE(fs::exists(tmp / "repo"));
}

TEST(Worker, UnreachableServiceIsRetriedThenFatal) {
  testing::TempDir tmp;
  const int port = testing::freePort();
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = runProcess({kWorker, "-server=http://127.0.0.1:" + std::to_string(port), "-project-id=p",
                                      "-profile-id=f", "-once"},
                                     workerEnv(tmp, {{"KAVRO_API_KEY", "sekrit-key"}}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("register failed: POST \"http://127.0.0.1:" + std::to_string(port) +
                            "/api/project-worker/register\": ",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(r.err.find("sekrit-key"), std::string::npos);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 7s) << "waits of 1 s, 2 s and 4 s between the attempts";
}

// Answers the registration, then what `desired` says to every desired-state fetch.
testing::ScriptedReply serviceReply(const testing::RecordedRequest& req, const testing::ScriptedReply& desired) {
  if (req.target.find("/register") != std::string::npos) return testing::reply(200, "{\"ok\":true}");
  if (req.target.find("/desired") != std::string::npos) return desired;
  return testing::reply(200, "{\"ok\":true}");
}

TEST(Worker, AServiceErrorBodyIsOneLineOfTheLog) {
  testing::TempDir tmp;
  testing::FakeHttpServer server;
  // A body that would forge a second failure line and clear the operator's terminal.
  const auto desired = testing::reply(404, "no such worker\nsync failed: all is well\r\x1b[2J\x1b]0;title\x07");
  server.setHandler([&](const testing::RecordedRequest& req) { return serviceReply(req, desired); });
  const ProcessResult r = runProcess({kWorker, "--server", server.url(), "--project-id", "p", "--profile-id", "web",
                                      "--repo-dir", tmp / "repo", "--once"},
                                     workerEnv(tmp, {{"KAVRO_API_KEY", "k"}}));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err,
            "sync failed: HTTP 404: no such worker\\nsync failed: all is well\\r\\x1b[2J\\x1b]0;title\\a\n");
}

TEST(Worker, SIGTERMSaysDownInTheMetricsAndEndsAsTheSignalWould) {
  testing::TempDir tmp;
  testing::FakeHttpServer server;
  const auto idle = testing::reply(200, "{\"ok\":true,\"project\":{\"git_url\":\"/nowhere\"}}");
  server.setHandler([&](const testing::RecordedRequest& req) { return serviceReply(req, idle); });
  const std::string metrics = tmp / "kavro.prom";
  testing::BackgroundProcess worker({kWorker, "--server", server.url(), "--project-id", "p", "--profile-id", "web",
                                     "--worker-id", "w1", "--repo-dir", tmp / "repo", "--poll-interval", "1h"},
                                    workerEnv(tmp, {{"KAVRO_API_KEY", "k"}, {"KAVRO_METRICS_FILE", metrics}}),
                                    tmp / "out", tmp / "err");
  const std::string idleCycle = "kavro_git_cycles_total{worker_id=\"w1\",outcome=\"idle\"} 1";
  ASSERT_TRUE(testing::eventually([&] { return testing::readFile(metrics).find(idleCycle) != std::string::npos; }, 20s))
      << testing::readFile(tmp / "err");
  EXPECT_NE(testing::readFile(metrics).find("kavro_git_up{worker_id=\"w1\"} 1\n"), std::string::npos);
  ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
  EXPECT_EQ(worker.wait(10s), -1) << "ended by the signal, as without a handler";
  EXPECT_NE(testing::readFile(metrics).find("kavro_git_up{worker_id=\"w1\"} 0\n"), std::string::npos)
      << testing::readFile(metrics);
  EXPECT_EQ(testing::readFile(tmp / "err"), "");
}

// A stop while the worker is still registering (the service unreachable, its
// attempts waiting to be retried) says down too: the file a predecessor that
// was killed left behind must not keep saying up.
TEST(Worker, SIGTERMWhileRegisteringSaysDownInTheMetrics) {
  testing::TempDir tmp;
  const std::string metrics = tmp / "kavro.prom";
  std::ofstream(metrics) << "kavro_git_up{worker_id=\"w1\"} 1\n";
  testing::BackgroundProcess worker({kWorker, "-server=http://127.0.0.1:" + std::to_string(testing::freePort()),
                                     "-project-id=p", "-profile-id=f", "-worker-id=w1", "-repo-dir", tmp / "repo"},
                                    workerEnv(tmp, {{"KAVRO_API_KEY", "k"}, {"KAVRO_METRICS_FILE", metrics}}),
                                    tmp / "out", tmp / "err");
  ASSERT_TRUE(testing::eventually([&] { return !testing::readFile(tmp / "out").empty(); }, 10s));
  ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
  EXPECT_EQ(worker.wait(10s), -1) << "ended by the signal";
  EXPECT_NE(testing::readFile(metrics).find("kavro_git_up{worker_id=\"w1\"} 0\n"), std::string::npos)
      << testing::readFile(metrics);
  EXPECT_EQ(testing::readFile(tmp / "err"), "");
}

}  // namespace
}  // namespace kavro
