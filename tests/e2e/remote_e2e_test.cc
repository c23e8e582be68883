// The built worker against repository URLs that the service's reply names:
// the token goes only over HTTPS to the repository's host, and only git's
// known transports run. What the worker withholds, it says in its report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/git_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_e2e.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using testing::WorkerE2E;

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

}  // namespace
}  // namespace kavro
