// The built kavro-git binary, run as an operator runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include <signal.h>
#include <unistd.h>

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
      {"KAVRO_API_KEY_FILE", std::nullopt}, {"KAVRO_GITEA_TOKEN_FILE", std::nullopt},
      {"CREDENTIALS_DIRECTORY", std::nullopt},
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
  const testing::RefusedPort refused;
  const int port = refused.port();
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
  const testing::RefusedPort refused;
  testing::BackgroundProcess worker({kWorker, "-server=http://127.0.0.1:" + std::to_string(refused.port()),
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

// Where the key comes from, as the service sees it: the option, then the
// variables, then the file KAVRO_API_KEY_FILE names, then the credential
// "api-key" that the service manager handed over. A variable set together
// with its _FILE form is refused before anything is sent.
TEST(Worker, TheKeyComesFromTheOptionTheVariableTheFileOrTheCredential) {
  testing::TempDir tmp;
  testing::FakeHttpServer server;
  const auto idle = testing::reply(200, "{\"ok\":true,\"project\":{\"git_url\":\"/nowhere\"}}");
  server.setHandler([&](const testing::RecordedRequest& req) { return serviceReply(req, idle); });
  fs::create_directories(tmp / "creds");
  fs::create_directories(tmp / "no-creds");
  std::ofstream(tmp / "creds/api-key") << "cred-key\n";
  std::ofstream(tmp / "key-file") << "  file-key \n";
  const std::string file = tmp / "key-file", creds = tmp / "creds";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string key;  // empty: refused with `err` and status 1
    std::string err;
  } cases[] = {
      {"option", {"--api-key", "opt-key"},
       {{"KAVRO_API_KEY_FILE", file}, {"CREDENTIALS_DIRECTORY", creds}}, "opt-key", ""},
      {"variable", {}, {{"KAVRO_API_KEY", " var-key "}, {"CREDENTIALS_DIRECTORY", creds}}, "var-key", ""},
      {"old variable", {}, {{"ZORVEL_TOKEN", "z-key"}, {"KAVRO_API_KEY_FILE", file}}, "z-key", ""},
      {"file", {}, {{"KAVRO_API_KEY_FILE", file}, {"CREDENTIALS_DIRECTORY", creds}}, "file-key", ""},
      {"credential", {}, {{"CREDENTIALS_DIRECTORY", creds}}, "cred-key", ""},
      {"blank variable, then the file", {}, {{"KAVRO_API_KEY", "  "}, {"KAVRO_API_KEY_FILE", file}}, "file-key", ""},
      {"no credential in the directory", {}, {{"CREDENTIALS_DIRECTORY", tmp / "no-creds"}}, "",
       "KAVRO_API_KEY, ZORVEL_TOKEN, or --api-key is required\n"},
      {"variable and file", {"--api-key", "opt-key"}, {{"KAVRO_API_KEY", "var-key"}, {"KAVRO_API_KEY_FILE", file}}, "",
       "KAVRO_API_KEY and KAVRO_API_KEY_FILE are both set; set only one of them\n"},
      {"token and token file", {}, {{"KAVRO_API_KEY", "var-key"}, {"KAVRO_GITEA_TOKEN", "t"},
                                    {"KAVRO_GITEA_TOKEN_FILE", file}}, "",
       "KAVRO_GITEA_TOKEN and KAVRO_GITEA_TOKEN_FILE are both set; set only one of them\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server.requests().size();
    std::vector<std::string> argv = {kWorker, "--server", server.url(), "--project-id", "p", "--profile-id", "web",
                                     "--repo-dir", tmp / "repo", "--once"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult r = runProcess(argv, workerEnv(tmp, c.env));
    const auto reqs = server.requests();
    if (c.key.empty()) {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(reqs.size(), before) << "nothing is sent";
      continue;
    }
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(reqs.size(), before + 3) << "register, desired, report";
    for (size_t i = before; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].header("X-API-Key"), c.key) << reqs[i].target;
  }
}

// A worker whose key is kept in a file, with the service's requests noted.
struct KeyFileWorker {
  testing::TempDir tmp;
  testing::FakeHttpServer server;
  std::string file = tmp / "api-key";

  KeyFileWorker() {
    const auto idle = testing::reply(200, "{\"ok\":true,\"project\":{\"git_url\":\"/nowhere\"}}");
    server.setHandler([idle](const testing::RecordedRequest& req) { return serviceReply(req, idle); });
  }
  std::vector<std::string> argv(const std::string& interval) const {
    return {kWorker, "--server", server.url(), "--project-id", "p", "--profile-id", "web", "--worker-id", "w1",
            "--repo-dir", tmp / "repo", "--poll-interval", interval};
  }
  std::vector<std::string> env() const { return workerEnv(tmp, {{"KAVRO_API_KEY_FILE", file}}); }
  // Replaces the file as an operator's tool does: a new file renamed over it.
  void writeKey(const std::string& content) const {
    std::ofstream(file + ".new") << content;
    fs::rename(file + ".new", file);
  }
  // The keys of the requests after the `from`-th, in order, and their paths' last segments.
  std::vector<std::string> keysSince(size_t from) const {
    std::vector<std::string> out;
    const auto reqs = server.requests();
    for (size_t i = from; i < reqs.size(); ++i) out.push_back(reqs[i].header("X-API-Key"));
    return out;
  }
  bool sawKey(const std::string& key, size_t from = 0) const {
    const auto keys = keysSince(from);
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  }
};

// A replaced key file takes effect at the next cycle of the same process:
// each cycle reads it once, before its first request. A file missing or
// empty fails that cycle with a line that names the file, never its content,
// and the worker goes on; once the file is back, the next cycle uses it.
TEST(Worker, TheKeyFileIsReadAgainForEachCycle) {
  KeyFileWorker w;
  w.writeKey("s3cret-one\n");
  testing::BackgroundProcess worker(w.argv("100ms"), w.env(), w.tmp / "out", w.tmp / "err");
  ASSERT_TRUE(testing::eventually([&] { return w.keysSince(0).size() >= 5; }, 20s)) << testing::readFile(w.tmp / "err");
  for (const auto& k : w.keysSince(0)) EXPECT_EQ(k, "s3cret-one");

  w.writeKey("s3cret-two");
  size_t mark = w.server.requests().size();
  ASSERT_TRUE(testing::eventually([&] { return w.sawKey("s3cret-two", mark); }, 20s));
  // Within two cycles of the change every request carries the new key.
  ASSERT_TRUE(testing::eventually([&] { return w.keysSince(mark).size() >= 8; }, 20s));
  const auto keys = w.keysSince(mark);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()), std::vector<std::string>(4, "s3cret-two"));

  const std::string named = "KAVRO_API_KEY_FILE " + w.file;
  fs::remove(w.file);
  ASSERT_TRUE(testing::eventually([&] {
    return testing::readFile(w.tmp / "err").find("sync failed: read " + named + ": no such file or directory\n") !=
           std::string::npos;
  }, 20s)) << testing::readFile(w.tmp / "err");
  w.writeKey(" \n");
  ASSERT_TRUE(testing::eventually([&] {
    return testing::readFile(w.tmp / "err").find("sync failed: " + named + " is empty\n") != std::string::npos;
  }, 20s)) << testing::readFile(w.tmp / "err");
  mark = w.server.requests().size();
  w.writeKey("s3cret-three\n");
  ASSERT_TRUE(testing::eventually([&] { return w.sawKey("s3cret-three", mark); }, 20s));
  for (const auto& k : w.keysSince(mark)) EXPECT_EQ(k, "s3cret-three") << "no request went out without a key";

  // One process all along: one registration, and the key in no environment or command line of it.
  const auto reqs = w.server.requests();
  EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(),
                          [](const auto& r) { return r.target.find("/register") != std::string::npos; }),
            1);
  const std::string proc = "/proc/" + std::to_string(worker.pid());
  const std::string seen = testing::readFile(proc + "/environ") + testing::readFile(proc + "/cmdline");
  ASSERT_NE(seen.find("KAVRO_API_KEY_FILE="), std::string::npos) << "the worker's own environment was read";
  worker.killGroup(SIGTERM);
  const std::string out = testing::readFile(w.tmp / "out") + testing::readFile(w.tmp / "err");
  for (const char* secret : {"s3cret"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
    EXPECT_EQ(seen.find(secret), std::string::npos);
  }
}

// At start, a key file that gives no key is one more reason a registration
// attempt fails: it is retried on the request's waits, and a file that
// appears in time lets the worker register; one that never does ends the
// start as an unreachable service would, naming the file.
TEST(Worker, AKeyFileMissingAtStartIsRetriedLikeAnUnreachableService) {
  {
    KeyFileWorker w;
    testing::BackgroundProcess worker(w.argv("1h"), w.env(), w.tmp / "out", w.tmp / "err");
    ASSERT_TRUE(testing::eventually([&] { return !testing::readFile(w.tmp / "out").empty(); }, 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(w.server.requests().size(), 0u);
    w.writeKey("late-k3y\n");
    ASSERT_TRUE(testing::eventually([&] { return w.sawKey("late-k3y"); }, 10s)) << testing::readFile(w.tmp / "err");
    EXPECT_NE(w.server.requests()[0].target.find("/register"), std::string::npos);
    worker.killGroup(SIGTERM);
    EXPECT_EQ(testing::readFile(w.tmp / "err"), "");
  }
  KeyFileWorker w;
  w.writeKey("\n\n");
  std::vector<std::string> argv = w.argv("1h");
  argv.push_back("--once");
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = runProcess(argv, w.env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "register failed: KAVRO_API_KEY_FILE " + w.file + " is empty\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 7s) << "waits of 1 s, 2 s and 4 s between the attempts";
  EXPECT_EQ(w.server.requests().size(), 0u);
}


// The probes as a pod runs them: `kavro-git --check` in the worker's
// container, against the running worker's status file. A worker whose
// repository URL is wrong fails every cycle but stays live; readiness waits
// for the commit.
TEST(Worker, ProbesSayReadyOnceSyncedAndLiveWhileCyclesFail) {
  testing::TempDir tmp;
  testing::GitOrigin origin(tmp / "origin");
  const std::string head = origin.head();
  struct Case {
    std::string name, gitURL;
    int ready;
    std::string readyOut;
  } cases[] = {
      {"synced", "file://" + origin.bare(), 0, "ready at " + head + "\n"},
      {"wrong-url", "file://" + (tmp / "nowhere.git"), 1,
       "not ready: checkout not at the desired commit (last state: failed)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHttpServer server;
    const auto desired = testing::reply(200, nlohmann::json{{"ok", true},
                                                            {"project", {{"git_url", c.gitURL}}},
                                                            {"deployment", {{"git_sha", head}, {"git_ref", "main"}}}}
                                                 .dump());
    server.setHandler([&](const testing::RecordedRequest& req) { return serviceReply(req, desired); });
    const std::string status = tmp / (c.name + ".status");
    const auto env = workerEnv(tmp, {{"KAVRO_API_KEY", "k"}, {"KAVRO_STATUS_FILE", status}});
    testing::BackgroundProcess worker({kWorker, "--server", server.url(), "--project-id", "p", "--profile-id", "web",
                                       "--worker-id", "w1", "--repo-dir", tmp / c.name, "--poll-interval", "1h"},
                                      env, tmp / (c.name + ".out"), tmp / (c.name + ".err"));
    ASSERT_TRUE(testing::eventually(
        [&] {
          // The first cycle's end: past "starting", and past "syncing" as the checkout moves.
          const std::string now = testing::readFile(status);
          return !now.empty() && now.find("state=starting") == std::string::npos &&
                 now.find("state=syncing") == std::string::npos;
        }, 30s))
        << testing::readFile(tmp / (c.name + ".err"));
    const ProcessResult ready = runProcess({kWorker, "--check", "ready"}, env);
    EXPECT_EQ(ready.exitCode, c.ready);
    EXPECT_EQ(ready.out, c.readyOut);
    const ProcessResult live = runProcess({kWorker, "-check", "live"}, env);
    EXPECT_EQ(live.exitCode, 0) << live.out;
    EXPECT_EQ(live.err, "");
  }
  // Without the file's name, the probe cannot pass.
  const ProcessResult unset = runProcess({kWorker, "--check", "live"}, workerEnv(tmp, {}));
  EXPECT_EQ(unset.exitCode, 2);
  EXPECT_EQ(unset.out, "KAVRO_STATUS_FILE is not set\n");
}

// Another local user shares the directory of the status file (a sticky,
// world-writable one like /tmp) and puts something at its path before the
// worker starts: the worker cannot replace it, and the probes must not take
// it for the worker's word, nor hang on it or read it for ever.
TEST(Worker, ProbesPassNothingThatAnotherUserPutInPlaceOfTheStatusFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant files and run the worker as other users";
  testing::TempDir tmp;
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  // A copy of the worker where the other users can run it: the build
  // directory may lie under a home that only root may enter.
  const std::string workerCopy = tmp / "kavro-git";
  fs::copy_file(kWorker, workerCopy);
  const std::string shared = tmp / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const std::string forged = shared + "/forged.status", fifo = shared + "/fifo.status", zero = shared + "/zero.status";
  const std::vector<std::string> asOther = {"/usr/bin/setpriv", "--reuid=12345", "--regid=12345", "--clear-groups"};
  auto with = [](std::vector<std::string> prefix, const std::vector<std::string>& argv) {
    prefix.insert(prefix.end(), argv.begin(), argv.end());
    return prefix;
  };
  const ProcessResult planted = runProcess(
      with(asOther, {"sh", "-c",
                     "printf 'updated=99999999999\\nlive_for=60\\nsynced=yes\\ncommit=c0ffee\\nstate=synced\\n' >" +
                         forged + " && mkfifo " + fifo + " && ln -s /dev/zero " + zero}),
      testing::environWith({}));
  ASSERT_EQ(planted.exitCode, 0) << planted.err;

  // The worker, as a user of its own, finds the checkout has nothing to be
  // at (no deployment): not ready.
  const std::vector<std::string> asWorker = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const char* d : {"home", "tmp"}) {
    fs::create_directories(tmp / d);
    ASSERT_EQ(::chown((tmp / d).c_str(), 65534, 65534), 0);
  }
  testing::FakeHttpServer server;
  const auto idle = testing::reply(200, "{\"ok\":true,\"project\":{\"git_url\":\"/nowhere\"}}");
  server.setHandler([&](const testing::RecordedRequest& req) { return serviceReply(req, idle); });
  const auto env = workerEnv(tmp, {{"KAVRO_API_KEY", "k"}, {"KAVRO_STATUS_FILE", forged}});
  testing::BackgroundProcess worker(with(asWorker, {workerCopy, "--server", server.url(), "--project-id", "p",
                                                    "--profile-id", "web", "--worker-id", "w1", "--repo-dir",
                                                    tmp / "tmp/repo", "--poll-interval", "1h"}),
                                    env, tmp / "out", tmp / "err");
  ASSERT_TRUE(testing::eventually([&] {
    const auto reqs = server.requests();
    return std::any_of(reqs.begin(), reqs.end(), [](const auto& r) { return r.target.find("/sync") != std::string::npos; });
  }, 20s)) << testing::readFile(tmp / "err");
  ASSERT_TRUE(testing::eventually([&] { return testing::readFile(tmp / "err").find("status file: rename") != std::string::npos; }, 10s))
      << testing::readFile(tmp / "err");

  struct Case {
    std::string path, kind, out;
  } cases[] = {
      {forged, "ready", forged + ": not written by this user (owner uid 12345)\n"},
      {forged, "live", forged + ": not written by this user (owner uid 12345)\n"},
      // A pipe that nobody writes, and a file without end.
      {fifo, "live", fifo + ": not a regular file\n"},
      {zero, "ready", zero + ": not a regular file\n"},
  };
  // A check that read a file without end would take memory until it fell:
  // the cap makes that quick. AddressSanitizer reserves far more address space
  // than the cap at start, so under it the time limit alone stands guard.
#if defined(__SANITIZE_ADDRESS__)
  const std::vector<std::string> capped = asWorker;
#else
  const std::vector<std::string> capped = with(asWorker, {"/usr/bin/prlimit", "--as=1073741824"});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.kind);
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = runProcess(with(capped, {workerCopy, "--check", c.kind}),
                                       workerEnv(tmp, {{"KAVRO_STATUS_FILE", c.path}}), 20s);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

// The status file's file system is full when the worker starts: its word
// cannot be written, and the word of an earlier run that said "synced" must
// not stay behind for the probes to read.
TEST(Worker, AStatusThatCannotBeWrittenLeavesNoEarlierOneStanding) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  if (runProcess({"/usr/bin/unshare", "--mount", "true"}, testing::environWith({})).exitCode != 0) {
    GTEST_SKIP() << "no mount namespace can be made here (a chroot?)";
  }
  testing::TempDir tmp;
  const std::string full = tmp / "full", status = tmp / "full/kavro.status";
  fs::create_directories(full);
  testing::FakeHttpServer server;
  const auto idle = testing::reply(200, "{\"ok\":true,\"project\":{\"git_url\":\"/nowhere\"}}");
  server.setHandler([&](const testing::RecordedRequest& req) { return serviceReply(req, idle); });
  // A small file system of the worker's own, in a mount namespace of its own.
  const std::string script =
      "set -e; mount -t tmpfs -o size=16k tmpfs \"$1\"\n"
      "printf 'updated=%s\\nlive_for=3600\\nsynced=yes\\ncommit=c0ffee\\nstate=synced\\n' \"$(date +%s)\" >\"$2\"\n"
      "head -c 1048576 /dev/zero >\"$1/filler\" 2>/dev/null || true\n"
      "shift 2; \"$@\" 2>&1\n"
      "said=$(\"$1\" --check ready) && code=0 || code=$?\n"
      "echo \"ready: $said ($code)\"\n";
  const ProcessResult r =
      runProcess({"/usr/bin/unshare", "--mount", "sh", "-c", script, "sh", full, status, kWorker, "--server",
                  server.url(), "--project-id", "p", "--profile-id", "web", "--repo-dir", tmp / "repo", "--once"},
                 workerEnv(tmp, {{"KAVRO_API_KEY", "k"}, {"KAVRO_STATUS_FILE", status}}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("status file: write "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": no space left on device\n"), std::string::npos) << r.out;
  // Not ready, whatever the worker managed to write once the old word was gone.
  const auto said = r.out.find("ready: ");
  ASSERT_NE(said, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.rfind('(')), "(1)\n") << r.out;
  EXPECT_EQ(r.out.find("c0ffee"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kavro
