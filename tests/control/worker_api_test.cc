#include "control/worker_api.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <map>
#include <string>

#include "base/version.h"
#include "tests/support/fake_http_server.h"

namespace kavro::control {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::reply;

class WorkerApiTest : public ::testing::Test {
 protected:
  Client client() {
    return Client(server.url(), "api-key-1", std::make_shared<HttpTransport>(TransportOptions{}),
                  std::vector<std::chrono::nanoseconds>{0ms, 5ms, 5ms, 5ms});
  }
  FakeHttpServer server;
  CancelToken ctx;
};

// The two differ in more than the space (%20 against +): a path segment keeps $&+:=@, which a
// query component must escape because & and = separate its pairs and + stands for a space.
TEST(Escaping, PathSegmentAndQueryComponentTables) {
  EXPECT_EQ(escapePathSegment("aZ09-._~$&+:=@"), "aZ09-._~$&+:=@");
  EXPECT_EQ(escapePathSegment(" /?#;,%\xC3\xA9"), "%20%2F%3F%23%3B%2C%25%C3%A9");
  EXPECT_EQ(escapeQueryComponent("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(escapeQueryComponent(" &=+:$@/?#;,%\xC3\xA9"), "+%26%3D%2B%3A%24%40%2F%3F%23%3B%2C%25%C3%A9");
}

// The architecture announced is the machine's own, in the service's names.
TEST(Architecture, IsTheMachinesInTheServicesNames) {
  struct utsname machine {};
  ASSERT_EQ(::uname(&machine), 0);
  const std::map<std::string, std::string> names = {
      {"x86_64", "amd64"},   {"aarch64", "arm64"}, {"riscv64", "riscv64"},
      {"ppc64le", "ppc64le"}, {"s390x", "s390x"},
  };
  const auto name = names.find(machine.machine);
  if (name == names.end()) GTEST_SKIP() << "no name known here for " << machine.machine;
  EXPECT_EQ(architecture(), name->second);
}

TEST_F(WorkerApiTest, RegistrationIsByteExact) {
  server.setDefault(reply(200, "{\"whatever\":1}"));
  ASSERT_TRUE(registerWorker(ctx, client(), "w<1>", "p 1&x", "web", "starting", "", "").has_value());
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/project-worker/register");
  EXPECT_EQ(reqs[0].header("X-API-Key"), "api-key-1");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  const std::string want =
      std::string("{\"capabilities\":{\"arch\":\"") + architecture() + "\",\"commit\":\"" + kCommitHash + "\",\"hostname\":\"" +
      hostName() + "\",\"kind\":\"project-git\",\"os\":\"linux\",\"profile_id\":\"web\",\"repo_sync\":true," +
      "\"version\":\"" + kVersion + "\"},\"current_git_sha\":\"\",\"pid\":" + std::to_string(::getpid()) +
      ",\"profile_id\":\"web\",\"project_id\":\"p 1\\u0026x\",\"sync_error\":\"\",\"sync_status\":\"starting\"," +
      "\"worker_id\":\"w\\u003c1\\u003e\"}";
  EXPECT_EQ(reqs[0].body, want);
}

TEST_F(WorkerApiTest, ReportGoesToTheEscapedWorkerPath) {
  // An empty 204 is a success here, though getDesired fails on it.
  server.setDefault(reply(204));
  ASSERT_TRUE(report(ctx, client(), "w 1/x", "c1", "d1", "failed", "git fetch: boom").has_value());
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/project-worker/w%201%2Fx/sync");
  EXPECT_EQ(reqs[0].body,
            R"({"current_git_sha":"c1","desired_git_sha":"d1","sync_error":"git fetch: boom","sync_status":"failed"})");
}

TEST_F(WorkerApiTest, ReportRetriesServerErrorsAndFailsOn404) {
  server.enqueue(reply(500, "oops"));
  server.enqueue(reply(200));
  ASSERT_TRUE(report(ctx, client(), "w", "", "", "idle", "").has_value());
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].body, server.requests()[1].body);

  server.enqueue(reply(404, "no such worker"));
  const Status refused = report(ctx, client(), "w", "", "", "idle", "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "HTTP 404: no such worker");
  // Two from the retried report plus one: the 404 was not tried again.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(WorkerApiTest, DesiredStateIsFetchedAndDecoded) {
  server.enqueue(reply(200, R"({"ok":false,"project":{"id":"p","git_url":"https://h/p.git","config_json":null,
      "worker_profiles":{"web":{"x":1}}},"deployment":{"GIT_SHA":"abc","git_ref":"main","git_url":"u2",
      "source":"s","updated_at":"t","project_id":"p","other":1}})"));
  auto got = getDesired(ctx, client(), "w 1/x", "p 1&x");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(server.requests()[0].target, "/api/project-worker/w%201%2Fx/desired?project_id=p+1%26x");
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_FALSE(got->OK);
  EXPECT_EQ(got->Project.GitURL, "https://h/p.git");
  ASSERT_TRUE(got->Deployment.has_value());
  EXPECT_EQ(got->Deployment->GitSHA, "abc");
  EXPECT_EQ(got->Deployment->GitRef, "main");
  EXPECT_EQ(got->Deployment->GitURL, "u2");
  EXPECT_EQ(got->Deployment->UpdatedAt, "t");
}

TEST_F(WorkerApiTest, DesiredStateFailures) {
  struct Case {
    int status;
    const char* body;
    const char* wantPrefix;
  } cases[] = {
      {204, "", "HTTP 204: "},
      {404, "gone", "HTTP 404: gone"},
      {200, R"({"project":{"config_json":[1]}})", "json: "},
      {200, R"({"project":{"worker_profiles":"x"}})", "json: "},
      {200, R"({"deployment":"abc"})", "json: "},
      {200, R"({"deployment":{"git_sha":1}})", "json: "},
      {200, "not json", "json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.enqueue(reply(c.status, c.body));
    auto got = getDesired(ctx, client(), "w 1/x", "p 1&x");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message().rfind(c.wantPrefix, 0), 0u) << got.error().message();
  }
}

}  // namespace
}  // namespace kavro::control
