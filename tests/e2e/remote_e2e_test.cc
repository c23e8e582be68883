// The built worker against repository URLs that the service's reply names:
// the token goes only over HTTPS to the repository's host (an SSH URL
// becomes an HTTPS one), a token kept in a file is read afresh for each
// fetch, no git sees the token or the service's key, and only git's known
// transports run. What the worker withholds, it says in its report.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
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

using testing::cloneCommands;
using testing::kWorker;
using testing::lines;
using testing::WorkerE2E;
using testing::writeDesired;

// A plain-HTTP server that asks for Basic auth: the cycle fails, its report
// and the worker's error line say why, and the server never sees the token.
TEST_F(WorkerE2E, TokenIsWithheldFromAPlainHTTPServerAndTheReportSaysWhy) {
  const std::string token = "e2e-plain-T0ken";
  testing::GitHttpServer plain(tmp.path(), {.password = token});
  const std::string d = origin->head();
  const std::string url = startService({"--git-sha", d, "--git-url", plain.url() + "/origin.git"});
  const auto r = runOnce(url, {{"KAVRO_GITEA_TOKEN", token}});
  EXPECT_EQ(r.exitCode, 0);
  const std::string why = "kavro-git: token withheld from " + plain.url() + ": not HTTPS";
  EXPECT_EQ(r.err.rfind("sync failed: git clone --no-checkout " + plain.url() + "/origin.git ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
  const std::string last = events().back();
  EXPECT_EQ(last.rfind("report failed [] [" + d + "] [", 0), 0u) << last;
  EXPECT_NE(last.find(why), std::string::npos) << last;
  const std::string seen = plain.accessLog();
  EXPECT_NE(seen.find(" 401 "), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"-\"\n"), std::string::npos) << "no Authorization header at all: " << seen;
  EXPECT_EQ(seen.find("Basic "), std::string::npos) << seen;
  for (const std::string& text : {r.out, r.err, testing::readFile(log()), seen}) {
    EXPECT_EQ(text.find(token), std::string::npos);
  }
}

// A URL "<name>::<address>" runs git's remote helper of that name: one the
// service names is refused, and runs only when the operator's own
// GIT_ALLOW_PROTOCOL lists it.
TEST_F(WorkerE2E, RemoteHelperTheServiceNamesRunsOnlyWhenTheOperatorAllowsIt) {
  const std::string ran = tmp / "helper-ran";
  std::ofstream(tmp / "bin/git-remote-evil") << "#!/bin/sh\ntouch " << ran << "\nexit 1\n";
  fs::permissions(tmp / "bin/git-remote-evil", fs::perms::owner_all);
  const std::string d = origin->head();
  const std::string url = startService({"--git-sha", d, "--git-url", "evil::https://example.invalid/r.git"});
  const auto refused = runOnce(url);
  EXPECT_EQ(refused.exitCode, 0);
  EXPECT_NE(refused.err.find("fatal: transport 'evil' not allowed"), std::string::npos) << refused.err;
  EXPECT_EQ(events().back().rfind("report failed [] [" + d + "] [git clone --no-checkout evil::", 0), 0u)
      << events().back();
  EXPECT_FALSE(fs::exists(ran));

  const auto allowed = runOnce(url, {{"GIT_ALLOW_PROTOCOL", "evil"}});
  EXPECT_EQ(allowed.exitCode, 0);
  EXPECT_EQ(allowed.err.find("not allowed"), std::string::npos) << allowed.err;
  EXPECT_TRUE(fs::exists(ran)) << "the operator's own list is honoured";
}

TEST_F(WorkerE2E, TokenFlowRewritesAnSSHURLToTheHTTPSServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "listening on port 443 needs root";
  const std::string token = "e2e-T0ken-secret";
  // Port 443 (an SSH URL becomes an HTTPS URL without a port) on an address of the test's own.
  testing::GitHttpServer server(tmp.path(), {.host = "", .port = 443, .tls = true, .password = token});
  const std::string host = server.host();
  const std::string d = origin->head();
  const std::string url = startService({"--git-sha", d, "--git-url", "git@" + host + ":origin.git"});
  const auto r = runOnce(url, {{"KAVRO_GITEA_TOKEN", token}, {"GIT_SSL_CAINFO", server.caFile()}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  const auto ev = events();
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev[3], cloneCommands("https://" + host + "/origin.git", repo)[0]);
  EXPECT_EQ(ev.back(), "report synced [" + d + "] [" + d + "] []");
  EXPECT_EQ(testing::readFile(log()).find(token), std::string::npos);
  EXPECT_EQ(testing::sh("git -C " + repo + " remote get-url origin"), "https://" + host + "/origin.git\n");
  for (const auto& e : fs::recursive_directory_iterator(repo)) {
    if (e.is_regular_file()) {
      EXPECT_EQ(testing::readFile(e.path()).find(token), std::string::npos) << e.path();
    }
  }
  EXPECT_TRUE(fs::is_empty(tmp / "tmp") || [&] {
    for (const auto& e : fs::directory_iterator(tmp / "tmp")) {
      if (e.path().filename().string().rfind("kavro-git-askpass-", 0) == 0) return false;
    }
    return true;
  }());
}

// The token kept in a file, replaced while the worker runs: the git server,
// restarted to accept only the new token, serves the next cycle's fetch with
// no restart of the worker. A file missing later fails a cycle and no more. Neither token is ever in the environment or the
// command line of the worker or of any git it starts, nor in its output.
TEST_F(WorkerE2E, TokenFileReplacedBetweenCyclesServesTheNextFetch) {
  if (::geteuid() != 0) GTEST_SKIP() << "listening on port 443 needs root";
  const std::string first = "e2e-first-T0ken", second = "e2e-second-T0ken";
  const std::string tokenFile = tmp / "gitea-token", ca = tmp / "ca.pem", state = tmp / "desired.json";
  auto replace = [](const std::string& path, const std::string& content) {
    std::ofstream(path + ".new") << content;
    fs::rename(path + ".new", path);
  };
  // Every git the worker starts copies its own environment and command line
  // where the test can look, while it runs.
  std::ofstream(tmp / "bin/git") << "#!/bin/sh\nprintf 'git %s\\n' \"$*\" >> " << log() << "\n"
                                 << "tr '\\0' '\\n' < /proc/$$/environ >> " << (tmp / "git-environ") << "\n"
                                 << "tr '\\0' ' ' < /proc/$$/cmdline >> " << (tmp / "git-cmdline") << "\n"
                                 << "exec /usr/bin/git \"$@\"\n";
  // Port 443 (an SSH URL becomes an HTTPS URL without a port) on an address of the test's own.
  auto server = std::make_unique<testing::GitHttpServer>(
      tmp.path(), testing::GitHttpServer::Options{.host = "", .port = 443, .tls = true, .password = first});
  const std::string host = server->host(), sshURL = "git@" + host + ":origin.git";
  fs::copy_file(server->caFile(), ca);
  replace(tokenFile, first + "\n");
  const std::string d1 = origin->head();
  writeDesired(state, sshURL, d1);
  const std::string url = startService({"--state", state});
  std::ofstream(tmp / "key") << "e2e-key";
  testing::BackgroundProcess worker({kWorker, "--server", url, "--poll-interval", "200ms"},
                                    workerEnv({{"KAVRO_API_KEY", std::nullopt}, {"KAVRO_API_KEY_FILE", tmp / "key"},
                                               {"KAVRO_GITEA_TOKEN_FILE", tokenFile}, {"GIT_SSL_CAINFO", ca}}),
                                    tmp / "worker.out", tmp / "worker.err");
  auto synced = [&](const std::string& sha) {
    const auto ev = events();
    return std::find(ev.begin(), ev.end(), "report synced [" + sha + "] [" + sha + "] []") != ev.end();
  };
  ASSERT_TRUE(testing::eventually([&] { return synced(d1); }, 60s)) << testing::readFile(tmp / "worker.err");

  // The server now takes the second token only; the file is replaced, and a new commit is asked for.
  server.reset();
  server = std::make_unique<testing::GitHttpServer>(
      tmp.path(), testing::GitHttpServer::Options{.host = host, .port = 443, .tls = true, .password = second});
  fs::copy_file(server->caFile(), ca, fs::copy_options::overwrite_existing);
  replace(tokenFile, second + "\n");
  const std::string d2 = origin->commit("second");
  writeDesired(state, sshURL, d2);
  ASSERT_TRUE(testing::eventually([&] { return synced(d2); }, 60s)) << testing::readFile(tmp / "worker.err");
  EXPECT_EQ(testing::sh("git -C " + repo + " rev-parse HEAD"), d2 + "\n");
  const std::string basic = testing::sh("printf 'ostrel:%s' " + second + " | base64 -w0");
  EXPECT_NE(server->accessLog().find("Basic " + basic), std::string::npos) << server->accessLog();

  // A token file missing when a fetch needs it fails that cycle, naming the
  // file; the worker goes on, and syncs once the file is back.
  fs::remove(tokenFile);
  const std::string d3 = origin->commit("third");
  writeDesired(state, sshURL, d3);
  ASSERT_TRUE(testing::eventually([&] {
    return testing::readFile(tmp / "worker.err").find("read KAVRO_GITEA_TOKEN_FILE " + tokenFile +
                                                      ": no such file or directory\n") != std::string::npos;
  }, 60s)) << testing::readFile(tmp / "worker.err");
  EXPECT_FALSE(synced(d3));
  replace(tokenFile, second);
  ASSERT_TRUE(testing::eventually([&] { return synced(d3); }, 60s)) << testing::readFile(tmp / "worker.err");

  const std::string proc = "/proc/" + std::to_string(worker.pid());
  const std::string workerSeen = testing::readFile(proc + "/environ") + testing::readFile(proc + "/cmdline");
  ASSERT_NE(workerSeen.find("KAVRO_GITEA_TOKEN_FILE="), std::string::npos);
  worker.killGroup(SIGTERM);
  const auto ev = events();
  EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const std::string& e) { return e.rfind("register", 0) == 0; }), 1)
      << "one worker process all along";
  ASSERT_NE(testing::readFile(tmp / "git-environ").find("GIT_ASKPASS="), std::string::npos);
  for (const std::string& token : {first, second}) {
    SCOPED_TRACE(token);
    for (const std::string& where : {workerSeen, testing::readFile(tmp / "git-environ"),
                                     testing::readFile(tmp / "git-cmdline"), testing::readFile(log()),
                                     testing::readFile(tmp / "worker.out"), testing::readFile(tmp / "worker.err")}) {
      EXPECT_EQ(where.find(token), std::string::npos) << where;
    }
  }
}

// What every git the worker starts may see, recorded by a program in front of
// git while the worker syncs over HTTPS with a token: descriptors 0, 1 and 2
// (never the checkout's lock), and no variable that carries the service's
// key or the git token. The token still reaches git's prompt, through the
// askpass.
TEST_F(WorkerE2E, GitSeesOnlyItsOwnDescriptorsAndNoServiceKey) {
  const std::string token = "fd-T0ken-secret";
  testing::GitHttpServer server(tmp.path(), {.tls = true, .password = token});
  const std::string seen = tmp / "children.log";
  // perl opens no script file: what it lists is what it inherited (bar its own directory handle).
  std::ofstream(tmp / "bin/git")
      << "#!/bin/sh\nprintf 'git %s\\n' \"$*\" >> " << log() << "\nexec perl -e '"
      << "opendir(my $d, \"/proc/self/fd\"); my @fds;"
      << "for my $f (sort readdir $d) { next if $f =~ /^\\./; my $t = readlink(\"/proc/self/fd/$f\") // \"\";"
      << "  next if $t =~ m{^/proc/\\d+/fd$}; push @fds, \"$f=$t\"; }"
      << "open(my $o, \">>\", \"" << seen << "\"); print $o \"cmd @ARGV\\n\";"
      << "print $o \"fd $_\\n\" for @fds; print $o \"env $_\\n\" for sort keys %ENV; close $o;"
      << "exec \"/usr/bin/git\", @ARGV' -- \"$@\"\n";
  const std::string d = origin->head();
  const std::string url = startService({"--git-sha", d});
  const auto r = runOnce(url, {{"KAVRO_GITEA_TOKEN", token},
                               {"ZORVEL_TOKEN", "e2e-key"},
                               {"GIT_SSL_CAINFO", server.caFile()},
                               {"PROJECT_GIT_URL", server.url() + "/origin.git"}});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(events().back(), "report synced [" + d + "] [" + d + "] []");

  std::string cmd;
  int commands = 0;
  for (const auto& l : lines(testing::readFile(seen))) {
    if (l.rfind("cmd ", 0) == 0) {
      cmd = l.substr(4);
      ++commands;
    } else if (l.rfind("fd ", 0) == 0) {
      const std::string fd = l.substr(3, l.find('=') - 3);
      const std::string target = l.substr(l.find('=') + 1);
      SCOPED_TRACE(cmd + ": " + l);
      if (fd == "0") {
        EXPECT_EQ(target, "/dev/null");
      } else if (fd == "1" || fd == "2") {
        EXPECT_EQ(target.rfind("pipe:", 0), 0u);
      } else if (fd == "3" && (cmd.rfind("clone ", 0) == 0 || cmd.rfind("fetch ", 0) == 0)) {
        EXPECT_EQ(target.rfind("socket:", 0), 0u) << "a command that talks to the remote asks through its askpass's socket";
      } else {
        ADD_FAILURE() << "no other descriptor of the worker reaches git";
      }
    } else if (l.rfind("env ", 0) == 0) {
      SCOPED_TRACE(cmd);
      EXPECT_NE(l, "env KAVRO_API_KEY");
      EXPECT_NE(l, "env ZORVEL_TOKEN");
      EXPECT_NE(l, "env KAVRO_GITEA_TOKEN") << "the askpass asks the worker for the token";
    }
  }
  EXPECT_GE(commands, 4) << "clone, fetch, checkout and rev-parse all went through the recorder";
  EXPECT_NE(testing::readFile(seen).find("env GIT_ASKPASS\n"), std::string::npos)
      << "the clone met the server's prompt through the askpass";
}

}  // namespace
}  // namespace kavro
