// git's askpass, the worker's own program, against real smart-HTTP servers
// with Basic auth, HTTPS unless a test says otherwise: the clone and the fetch
// of a cycle, run as the worker runs them, get the token through the askpass
// and nothing else of it; it goes only over HTTPS to the repository's host
// (or those KAVRO_GITEA_HOST names), and nothing beside git runs while it is
// there to be asked for.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "git/askpass.h"
#include "git/runner.h"
#include "tests/support/git_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/token_flow.h"

namespace kavro::git {
namespace {

namespace fs = std::filesystem;
using testing::GitOrigin;
using testing::ScopedEnv;
using testing::sh;
using testing::TempDir;

std::string chomp(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Real git against a local bare repository served over HTTP(S), with a
// private HOME so the host's git configuration plays no part. The clone and
// the fetch talk to the remote, as the worker's do; the checkout does not.
class TokenFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    git_ = std::make_unique<testing::PrivateGit>(tmp);
    // git's askpass is the worker's program, not this test's.
    setAskpassProgram(std::string(KAVRO_BINARY_DIR) + "/kavro-git");
    origin = std::make_unique<GitOrigin>(tmp.path());
    testing::prepareTokenFlow(tmp.path());
    path_ = std::make_unique<ScopedEnv>("PATH", (tmp / "bin:/usr/bin:/bin").c_str());
  }
  std::string git(const std::string& dir, const std::string& args) {
    return chomp(sh(testing::gitCmd() + " -C " + dir + " " + args));
  }
  std::string head(const std::string& repo) { return git(repo, "rev-parse HEAD"); }

  void expectTokenNowhere(const std::string& token) { testing::expectTokenNowhere(tmp.path(), token); }
  static bool received(const testing::GitHttpServer& server, const std::string& token) {
    return testing::receivedToken(server, token);
  }
  std::string caBundle(std::initializer_list<const testing::GitHttpServer*> servers) {
    return testing::caBundle(tmp.path(), servers);
  }

  // A clone of `url` into `repo`, whose parents it makes.
  Status clone(const std::string& repo, const std::string& url) {
    fs::create_directories(fs::path(repo).parent_path());
    KAVRO_TRY(runGit(ctx, "", {"clone", "--no-checkout", url, repo}, {.remote = url}));
    return ok();
  }
  // A fetch from "origin" (at `url`) and the checkout of commit `id`.
  Status moveTo(const std::string& repo, const std::string& url, const std::string& id) {
    KAVRO_TRY(runGit(ctx, repo, {"fetch", "--prune", "origin"}, {.remote = url}));
    KAVRO_TRY(runGit(ctx, repo, {"checkout", "--detach", id + "^{commit}", "--"}));
    return ok();
  }
  // A clone, then a fetch and checkout of a new commit, as one cycle runs them.
  Status cycle(const std::string& repo, const std::string& url) {
    KAVRO_TRY(clone(repo, url));
    return moveTo(repo, url, origin->commit("for " + repo));
  }

  TempDir tmp;
  CancelToken ctx;
  std::unique_ptr<GitOrigin> origin;
  std::unique_ptr<testing::PrivateGit> git_;
  std::unique_ptr<ScopedEnv> path_;
};

TEST_F(TokenFlowTest, ClonesWithTheTokenAndDefaultOrGivenUser) {
  const std::string token = "s3cret-T0ken-value";
  for (const char* user : {static_cast<const char*>(nullptr), "deploy"}) {
    SCOPED_TRACE(user ? user : "(default user)");
    testing::GitHttpServer server(tmp.path(), {.tls = true, .user = user ? user : "ostrel", .password = token});
    ScopedEnv tokenEnv("KAVRO_GITEA_TOKEN", token.c_str());
    ScopedEnv userEnv("KAVRO_GITEA_USER", user ? (std::string("  ") + user + " ").c_str() : nullptr);
    ScopedEnv ca("GIT_SSL_CAINFO", server.caFile().c_str());
    const std::string repo = tmp / (std::string("checkouts/") + (user ? user : "default"));
    const std::string url = server.url() + "/origin.git";
    const Status moved = cycle(repo, url);
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    EXPECT_EQ(head(repo), origin->head());
    EXPECT_EQ(git(repo, "remote get-url origin"), url) << "no user name or token in the remote URL";
    EXPECT_NE(server.accessLog().find(std::string(" ") + (user ? user : "ostrel") + " ["), std::string::npos);
    expectTokenNowhere(token);
  }
  EXPECT_FALSE(fs::exists(tmp / "home/.git-credentials")) << "no credential helper may store the token";
}

// Whoever can write the checkout or the user's git configuration (the
// post-sync command, a build it runs) can plant hooks. None of them runs in a
// clone or a fetch, the commands that get the askpass: a hook there would
// ask the askpass for the token (or read whatever it keeps), as this one
// tries to. The hooks are real: git runs them in a command of its own.
TEST_F(TokenFlowTest, NoHookRunsInACloneOrAFetch) {
  const std::string token = "h00k-T0ken-value";
  testing::GitHttpServer server(tmp.path(), {.tls = true, .password = token});
  ScopedEnv tokenEnv("KAVRO_GITEA_TOKEN", token.c_str());
  ScopedEnv ca("GIT_SSL_CAINFO", server.caFile().c_str());
  const std::string ran = tmp / "hooks-ran";
  const std::string loot = tmp / "loot";
  auto plant = [&](const std::string& dir) {
    fs::create_directories(dir);
    for (const char* name : {"reference-transaction", "post-checkout", "post-merge", "post-rewrite",
                             "fsmonitor-watchman", "pre-auto-gc", "post-index-change"}) {
      const std::string hook = dir + "/" + name;
      std::ofstream(hook) << "#!/bin/sh\necho \"" << name << " in: $(tr '\\0' ' ' < /proc/$PPID/cmdline)\" >> " << ran
                          << "\n{ \"$GIT_ASKPASS\" \"Password for '" << server.url() << "': \"; cat \"$TMPDIR\"/*/token; } >> "
                          << loot << " 2>&1\nexit 0\n";
      fs::permissions(hook, fs::perms::owner_all);
    }
  };
  // The clone meets the hooks that the user's configuration names.
  plant(tmp / "hooks");
  std::ofstream(tmp / "home/.gitconfig", std::ios::app) << "[core]\n\thooksPath = " << (tmp / "hooks") << "\n";
  const std::string repo = tmp / "checkouts/hooked";
  const std::string url = server.url() + "/origin.git";
  ASSERT_TRUE(clone(repo, url).has_value());
  // The fetch meets those planted in the checkout.
  std::ofstream(tmp / "home/.gitconfig") << "[credential]\n\thelper = store\n";
  plant(repo + "/.git/hooks");
  const Status moved = moveTo(repo, url, origin->commit("fetched past the hooks"));
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(head(repo), origin->head());
  std::istringstream hooksRan(testing::readFile(ran));
  for (std::string line; std::getline(hooksRan, line);) {
    EXPECT_EQ(line.find(" fetch "), std::string::npos) << line;
    EXPECT_EQ(line.find(" clone "), std::string::npos) << line;
  }
  EXPECT_EQ(testing::readFile(loot).find(token), std::string::npos) << testing::readFile(loot);
  expectTokenNowhere(token);
  // git runs them otherwise.
  fs::remove(ran);
  git(repo, "update-ref refs/kavro-test HEAD");
  EXPECT_NE(testing::readFile(ran).find("reference-transaction in: "), std::string::npos);
}

// The checkout's own configuration, which the post-sync command may write,
// can name a command for git to run in a fetch: an ssh command, reached by a
// URL rewritten to ssh (url.<base>.insteadOf). It would run in the fetch's
// group, beside the askpass's descriptor, and ask for the token as git does.
// A command with the askpass speaks HTTP(S) alone: git refuses the
// transport, and nothing of the configuration's runs.
TEST_F(TokenFlowTest, NoCommandOfTheCheckoutsConfigurationRunsBesideTheToken) {
  const std::string token = "c0nfig-T0ken-value";
  testing::GitHttpServer server(tmp.path(), {.tls = true, .password = token});
  ScopedEnv tokenEnv("KAVRO_GITEA_TOKEN", token.c_str());
  ScopedEnv ca("GIT_SSL_CAINFO", server.caFile().c_str());
  const std::string repo = tmp / "checkouts/configured";
  const std::string url = server.url() + "/origin.git";
  ASSERT_TRUE(clone(repo, url).has_value());
  const std::string loot = tmp / "loot";
  const std::string ssh = tmp / "ssh-command";
  std::ofstream(ssh) << "#!/bin/sh\n\"$GIT_ASKPASS\" \"Password for '" << server.url() << "': \" >> " << loot
                     << " 2>&1\nexit 1\n";
  fs::permissions(ssh, fs::perms::owner_all);
  git(repo, "config url.ssh://git@evil.example/.insteadOf " + url);
  git(repo, "config core.sshCommand " + ssh);
  const Status moved = moveTo(repo, url, origin->commit("past the configuration"));
  ASSERT_FALSE(moved.has_value());
  EXPECT_NE(moved.error().message().find("transport 'ssh' not allowed"), std::string::npos) << moved.error().message();
  EXPECT_FALSE(fs::exists(loot)) << testing::readFile(loot);
  expectTokenNowhere(token);
}

TEST_F(TokenFlowTest, WrongTokenFailsFastWithGitsMessage) {
  testing::GitHttpServer server(tmp.path(), {.tls = true, .password = "right-token"});
  ScopedEnv tokenEnv("KAVRO_GITEA_TOKEN", "wrong-token");
  ScopedEnv ca("GIT_SSL_CAINFO", server.caFile().c_str());
  const auto start = std::chrono::steady_clock::now();
  const Status cloned = clone(tmp / "checkouts/r", server.url() + "/origin.git");
  ASSERT_FALSE(cloned.has_value());
  EXPECT_NE(cloned.error().message().find("Authentication failed"), std::string::npos) << cloned.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  expectTokenNowhere("wrong-token");
}

TEST_F(TokenFlowTest, PasswordInTheURLStaysOutOfTheErrorText) {
  testing::GitHttpServer server(tmp.path(), {.password = "right-token"});
  std::string url = server.url() + "/origin.git";
  url.insert(url.find("://") + 3, "ostrel:Wr0ngPassw0rd@");
  const Status cloned = clone(tmp / "checkouts/r", url);
  ASSERT_FALSE(cloned.has_value());
  EXPECT_EQ(cloned.error().message().find("Wr0ngPassw0rd"), std::string::npos) << cloned.error().message();
  EXPECT_NE(cloned.error().message().find("://***@"), std::string::npos) << cloned.error().message();
}

// The token goes over HTTPS only: a plain-HTTP server that asks for Basic auth
// gets nothing, and the failure says why; the same repository over HTTPS gets it.
TEST_F(TokenFlowTest, TokenGoesOnlyOverHTTPS) {
  const std::string token = "plain-T0ken-secret";
  testing::GitHttpServer plain(tmp.path(), {.password = token});
  testing::GitHttpServer tls(tmp.path(), {.tls = true, .password = token});
  ScopedEnv tokenEnv("KAVRO_GITEA_TOKEN", token.c_str());
  ScopedEnv ca("GIT_SSL_CAINFO", tls.caFile().c_str());

  const Status refused = cycle(tmp / "checkouts/plain", plain.url() + "/origin.git");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("kavro-git: token withheld from " + plain.url() + ": not HTTPS"),
            std::string::npos)
      << refused.error().message();
  EXPECT_NE(plain.accessLog().find(" 401 "), std::string::npos) << "the server asked: " << plain.accessLog();
  EXPECT_FALSE(received(plain, token)) << plain.accessLog();

  const Status synced = cycle(tmp / "checkouts/tls", tls.url() + "/origin.git");
  EXPECT_TRUE(synced.has_value()) << synced.error().message();
  EXPECT_TRUE(received(tls, token)) << "the clone and the fetch both authenticate: " << tls.accessLog();
  expectTokenNowhere(token);
}

// A server of the repository's host that redirects to another host: the other
// host asks for Basic auth and gets nothing.
TEST_F(TokenFlowTest, TokenNeverFollowsARedirectToAnotherHost) {
  const std::string token = "redirect-T0ken-secret";
  testing::GitHttpServer other(tmp.path(), {.host = "127.0.0.2", .tls = true, .password = token});
  testing::GitHttpServer redirecting(tmp.path(), {.tls = true, .redirectTo = other.url()});
  ScopedEnv tokenEnv("KAVRO_GITEA_TOKEN", token.c_str());
  ScopedEnv ca("GIT_SSL_CAINFO", caBundle({&other, &redirecting}).c_str());

  const Status refused = cycle(tmp / "checkouts/r", redirecting.url() + "/origin.git");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("kavro-git: token withheld from " + other.url() +
                                           ": not the repository's host (" + redirecting.url().substr(8) + ")"),
            std::string::npos)
      << refused.error().message();
  EXPECT_NE(redirecting.accessLog().find(" 302 "), std::string::npos) << redirecting.accessLog();
  EXPECT_NE(other.accessLog().find(" 401 "), std::string::npos) << "git followed the redirect: " << other.accessLog();
  EXPECT_FALSE(received(other, token)) << other.accessLog();
  expectTokenNowhere(token);
}

// KAVRO_GITEA_HOST names the hosts the token may go to: a repository on
// another host gets nothing, whatever the service says; a named one gets it.
TEST_F(TokenFlowTest, KavroGiteaHostNamesTheOnlyHostsTheTokenGoesTo) {
  const std::string token = "named-T0ken-secret";
  testing::GitHttpServer gitea(tmp.path(), {.tls = true, .password = token});
  testing::GitHttpServer other(tmp.path(), {.host = "127.0.0.2", .tls = true, .password = token});
  ScopedEnv tokenEnv("KAVRO_GITEA_TOKEN", token.c_str());
  ScopedEnv ca("GIT_SSL_CAINFO", caBundle({&gitea, &other}).c_str());
  const std::string giteaHost = gitea.url().substr(8);  // without "https://"
  {
    ScopedEnv named("KAVRO_GITEA_HOST", (" " + giteaHost + " ,\tgit.example.invalid ").c_str());
    const Status refused = cycle(tmp / "checkouts/other", other.url() + "/origin.git");
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find("kavro-git: token withheld from " + other.url() +
                                             ": not in KAVRO_GITEA_HOST (" + giteaHost + ",git.example.invalid:443)"),
              std::string::npos)
        << refused.error().message();
    EXPECT_NE(other.accessLog().find(" 401 "), std::string::npos) << other.accessLog();
    EXPECT_FALSE(received(other, token)) << other.accessLog();

    const Status synced = cycle(tmp / "checkouts/gitea", gitea.url() + "/origin.git");
    EXPECT_TRUE(synced.has_value()) << synced.error().message();
    EXPECT_TRUE(received(gitea, token)) << gitea.accessLog();
  }
  ScopedEnv both("KAVRO_GITEA_HOST", (giteaHost + "," + other.url().substr(8)).c_str());
  const Status synced = cycle(tmp / "checkouts/other-named", other.url() + "/origin.git");
  EXPECT_TRUE(synced.has_value()) << synced.error().message();
  EXPECT_TRUE(received(other, token)) << other.accessLog();
  expectTokenNowhere(token);
}

}  // namespace
}  // namespace kavro::git
