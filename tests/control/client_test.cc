/*
 * Tests the HTTP client over real local connections. FakeHttpServer plays scripted replies and
 * records what arrives, so a test can check both the result and the requests behind it. The delay
 * list handed to a Client sets its attempts and the wait before each. What decides on a retry is
 * how far a reply got: a failure before any reply and a status of 500 or above are tried again, up
 * to four attempts, while a lower status or a body that breaks after good headers ends the call.
 * Later tests cover cancelling, redirects, proxies and TLS.
 */
#include "control/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "tests/support/fake_http_server.h"
#include "tests/support/recording_observer.h"
#include "tests/support/scope_guard.h"
#include "tests/support/temp_dir.h"

namespace kavro::control {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeHttpServer;
using testing::reply;
using testing::ScriptedReply;

// The real schedule scaled down, so retries are tested without waiting 7 s.
std::vector<std::chrono::nanoseconds> shortDelays() { return {0ms, 10ms, 20ms, 40ms}; }

// The smallest reply that can be decoded. fields() hands out a pointer to `value`, so the record
// has to outlive the call that decodes into it.
struct Record {
  std::string value;
  JsonFields fields() { return {JsonField::text_("value", &value)}; }
};

class ClientTest : public ::testing::Test {
 protected:
  // Each call builds a new transport, so requests can share a connection when a test keeps the
  // returned Client, not when it calls this again.
  Client makeClient(const std::string& base, TransportOptions options = {},
                    std::vector<std::chrono::nanoseconds> delays = shortDelays()) {
    return Client(base, "secret-key", std::make_shared<HttpTransport>(options), std::move(delays));
  }
  FakeHttpServer server;
  // gtest builds a new fixture for each test, so a token cancelled in one test does not affect the
  // next.
  CancelToken ctx;
};

TEST_F(ClientTest, GetSendsTheKeyAndNoBodyAndDecodes) {
  // Decoding stops after the first JSON value, and the text behind it is no error.
  server.enqueue(reply(200, R"({"value":"v1"} and then some text)"));
  Record rec;
  const Status got = makeClient(server.url() + "/prefix").get(ctx, "/api/x?y=1", rec.fields());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(rec.value, "v1");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The base URL's own path is kept in front of the request path, and the query is passed on
  // unchanged.
  EXPECT_EQ(reqs[0].target, "/prefix/api/x?y=1");
  EXPECT_EQ(reqs[0].header("X-API-Key"), "secret-key");
  EXPECT_FALSE(reqs[0].hasHeader("Content-Type"));
  EXPECT_FALSE(reqs[0].hasHeader("Content-Length"));
  EXPECT_FALSE(reqs[0].hasHeader("Transfer-Encoding"));
  EXPECT_EQ(reqs[0].body, "");
}

TEST_F(ClientTest, PostSendsCompactJsonAndAcceptsAnyStatusBelow400) {
  // 302 passes here because the reply names no Location, so there is nothing to follow and the
  // reply itself is the result.
  for (int status : {200, 201, 204, 302}) {
    SCOPED_TRACE(status);
    server.enqueue(reply(status, status == 204 ? "" : "accepted"));
    auto body = makeClient(server.url()).post(ctx, "/api/p", JsonObject{{"b", "<2>"}, {"a", 1}});
    ASSERT_TRUE(body.has_value()) << body.error().message();
    EXPECT_EQ(*body, status == 204 ? "" : "accepted");
  }
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // Counted after escaping: < and > take six characters each, which makes the string with its
  // quotes 15 bytes and the whole object 27. The keys go out sorted, though the code above gives b
  // first.
  EXPECT_EQ(reqs[0].header("Content-Length"), "27");
  EXPECT_EQ(reqs[0].body, R"({"a":1,"b":"\u003c2\u003e"})");
}

// GET is stricter than POST: 201 and 204 are errors here, while the test above has POST accept
// them.
TEST_F(ClientTest, StatusErrorsCarryTheTrimmedBody) {
  struct Case {
    const char* method;
    int status;
    const char* body;
    const char* want;
  } cases[] = {
      {"GET", 404, "", "HTTP 404: "},
      {"GET", 204, "", "HTTP 204: "},
      {"GET", 201, "{\"value\":\"x\"}", "HTTP 201: {\"value\":\"x\"}"},
      {"GET", 400, "  bad request \r\n", "HTTP 400: bad request"},
      {"POST", 404, "not here\n", "HTTP 404: not here"},
      {"POST", 409, "", "HTTP 409: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    // A server for each row, so that the request count below belongs to that row alone.
    FakeHttpServer s;
    s.setDefault(reply(c.status, c.body));
    Client client = makeClient(s.url());
    Record rec;
    // error() is read without a check first, so a row added to this table has to be one that
    // fails.
    const std::string err = std::string(c.method) == "GET" ? client.get(ctx, "/g", rec.fields()).error().message()
                                                           : client.post(ctx, "/p", JsonObject{}).error().message();
    EXPECT_EQ(err, c.want);
    EXPECT_EQ(s.requests().size(), 1u) << "statuses below 500 are never retried";
  }
}

TEST_F(ClientTest, ServerErrorsAreRetriedWithTheSameBody) {
  // Three failures use up the first three of four attempts, so the reply queued after them goes to
  // the last one.
  for (int i = 0; i < 3; ++i) server.enqueue(reply(503, "busy"));
  server.enqueue(reply(200, "done"));
  auto body = makeClient(server.url()).post(ctx, "/api/r", JsonObject{{"k", "v"}});
  ASSERT_TRUE(body.has_value()) << body.error().message();
  EXPECT_EQ(*body, "done");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.body, R"({"k":"v"})");
    EXPECT_EQ(r.header("X-API-Key"), "secret-key");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
}

TEST_F(ClientTest, FourServerErrorsGiveTheLastStatusError) {
  server.setDefault(reply(503, "busy\n"));
  Record rec;
  const Status got = makeClient(server.url()).get(ctx, "/g", rec.fields());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "HTTP 503: busy");
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(ClientTest, ExchangeFailuresAreRetriedAndTheFourthIsReturned) {
  ScriptedReply hangUp;
  // The server closes the connection without sending a reply, so there is no status and the error
  // has to describe the exchange.
  hangUp.hangUp = true;
  server.setDefault(hangUp);
  Record rec;
  const Status got = makeClient(server.url()).get(ctx, "/g", rec.fields());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ErrorKind::Unavailable);
  // Looks for the method and the quoted URL alone, since the text after them comes from the
  // failure itself.
  EXPECT_NE(got.error().message().find("GET \"" + server.url() + "/g\": "), std::string::npos)
      << got.error().message();
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(got.error().message().find("secret-key"), std::string::npos);
}

TEST_F(ClientTest, EveryAttemptIsCountedUnderItsEndpoint) {
  testing::RecordingObserver watcher;
  // Declared after the watcher and therefore destroyed before it, so the installed observer does
  // not outlive its object.
  observe::Installed installed(watcher);
  ScriptedReply busy = reply(503, "busy");
  busy.close = true;  // the hang-up comes on a new connection, which libcurl does not retry by itself
  server.enqueue(busy);
  server.enqueue(ScriptedReply{.hangUp = true});
  server.enqueue(reply(200, R"({"value":"v"})"));
  server.enqueue(reply(409, "refused"));
  Record rec;
  const Client c = makeClient(server.url());
  EXPECT_TRUE(c.get(ctx, "/api/project-worker/w1/desired?project_id=a/b", rec.fields()).has_value());
  EXPECT_FALSE(c.post(ctx, "/api/project-worker/w1/sync", JsonObject{}).has_value());
  using P = std::pair<std::string, std::string>;
  // One entry for each attempt, not for each call: the GET gives 503, a hang-up and then 200, the
  // POST a 409. The name is the last part of the path without the query; the slash in
  // project_id=a/b must not make it "b".
  EXPECT_EQ(watcher.requests,
            (std::vector<P>{{"desired", "http_5xx"}, {"desired", "error"}, {"desired", "ok"}, {"sync", "http_4xx"}}));
  EXPECT_EQ(endpointOf("/api/project-worker/register"), "register");
}

TEST_F(ClientTest, SlowReplyIsASignOfLife) {
  // Asks for a sign of life every 100 ms. The reply takes 1 s, so a client that waited silently
  // would leave a gap far over the 300 ms allowed below, which has room for a slow machine.
  testing::RecordingObserver watcher(100ms);
  observe::Installed installed(watcher);
  ScriptedReply slow = reply(200, R"({"value":"v"})");
  slow.delay = 1s;
  server.enqueue(slow);
  Record rec;
  const auto start = Clock::now();
  EXPECT_TRUE(makeClient(server.url()).get(ctx, "/api/x", rec.fields()).has_value());
  const auto end = Clock::now();
  EXPECT_GE(end - start, 1s);
  EXPECT_LT(watcher.longestGap(start, end), 300ms);
}

// The first URL lacks the closing bracket of its IPv6 address, and the key in the second case
// contains a line break. Both are refused before anything is sent.
TEST_F(ClientTest, RequestsThatCannotBeBuiltFailAtOnce) {
  const auto start = Clock::now();
  Record rec;
  const Status badURL =
      Client("http://[::1", "k", std::make_shared<HttpTransport>(TransportOptions{})).get(ctx, "/x", rec.fields());
  ASSERT_FALSE(badURL.has_value());
  EXPECT_EQ(badURL.error().kind(), ErrorKind::InvalidArgument);
  // A key that would split the header is refused, and the key itself is not shown.
  const Status badKey =
      Client(server.url(), "k\r\nX-Evil: 1", std::make_shared<HttpTransport>(TransportOptions{})).get(ctx, "/x", rec.fields());
  ASSERT_FALSE(badKey.has_value());
  EXPECT_EQ(badKey.error().message(), "net/http: invalid header field value for \"X-API-Key\"");
  // These clients are built without a delay list. The real schedule waits 1 s before the second
  // attempt, so finishing within 900 ms shows that there was none.
  EXPECT_LT(Clock::now() - start, 900ms) << "no retry wait may happen";
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ClientTest, BodyThatBreaksAfterTheHeadersIsNotRetried) {
  ScriptedReply shortBody;
  // Promises 100 bytes, sends 9 and closes. The 200 has already arrived, so this is data loss and
  // not an unavailable service, and one request is the end of it.
  shortBody.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"value\":";
  shortBody.close = true;
  server.setDefault(shortBody);
  Client client = makeClient(server.url());
  Record rec;
  const Status got = client.get(ctx, "/g", rec.fields());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ErrorKind::DataLoss) << got.error().message();
  EXPECT_EQ(server.requests().size(), 1u);

  auto posted = client.post(ctx, "/p", JsonObject{});
  ASSERT_FALSE(posted.has_value());
  EXPECT_EQ(posted.error().kind(), ErrorKind::DataLoss) << posted.error().message();
  // The server counts across both calls: one request from the GET and one from the POST.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ClientTest, ServerErrorWithBrokenBodyIsRetriedWithWhatArrived) {
  ScriptedReply broken;
  // Promises 50 bytes and sends 9. The 502 outweighs the broken body, so the call is retried as a
  // server error, and the message carries what arrived, trimmed to "upstream".
  broken.raw = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 50\r\n\r\nupstream ";
  broken.close = true;
  server.setDefault(broken);
  auto posted = makeClient(server.url()).post(ctx, "/p", JsonObject{});
  ASSERT_FALSE(posted.has_value());
  EXPECT_EQ(posted.error().message(), "HTTP 502: upstream");
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(ClientTest, OversizedBodyIsRefusedWithAClearError) {
  TransportOptions small;
  // The reply body below has 4096 bytes, four times this limit. Exceeding it is final: one request
  // and no retry.
  small.maxBody = 1024;
  server.setDefault(reply(200, std::string(4096, 'x')));
  Record rec;
  const Status got = makeClient(server.url(), small).get(ctx, "/g", rec.fields());
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("reply body exceeds"), std::string::npos) << got.error().message();
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ClientTest, TimeLimitCoversTheWholeExchange) {
  TransportOptions quick;
  quick.timeout = 300ms;
  ScriptedReply slow = reply(200, "{}");
  slow.delay = 3000ms;
  server.setDefault(slow);
  Record rec;
  const auto start = Clock::now();
  const Status got = makeClient(server.url(), quick).get(ctx, "/g", rec.fields());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ErrorKind::Unavailable);
  EXPECT_EQ(server.requests().size(), 4u) << "a time-out before the reply is retried";
  // Four attempts of 300 ms and waits of 10, 20 and 40 ms come to about 1.3 s. Sitting out the 3 s
  // delay even once would break this bound.
  EXPECT_LT(Clock::now() - start, 2900ms);

  // Stalled in the middle of the body: a read failure, not retried.
  FakeHttpServer stalling;
  ScriptedReply stall;
  // Sends 4 of 10 bytes and then goes quiet with the connection open, so here the time limit ends
  // the read. With the headers in, the result is the same data loss as for a connection that
  // closes early.
  stall.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"va";
  stall.stall = 3000ms;
  stalling.setDefault(stall);
  const Status stalled = makeClient(stalling.url(), quick).get(ctx, "/g", rec.fields());
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind(), ErrorKind::DataLoss) << stalled.error().message();
  EXPECT_EQ(stalling.requests().size(), 1u);
}

TEST_F(ClientTest, CancelEndsARetryWaitAtOnce) {
  server.setDefault(reply(503, "busy"));
  // The 503 comes back at once, so the cancel after 200 ms falls into the 30 s wait before the
  // second attempt.
  Client client = makeClient(server.url(), {}, {0s, 30s, 30s, 30s});
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  const auto start = Clock::now();
  Record rec;
  const Status got = client.get(ctx, "/g", rec.fields());
  // Joined before any fatal assertion: returning from the test with a joinable thread would end
  // the whole process.
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "context canceled");
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ClientTest, CancelAbortsARunningTransfer) {
  ScriptedReply slow = reply(200, "{}");
  // Holds the reply back for 20 s, so the cancel arrives during the exchange. Ending within 5 s
  // shows that neither the reply nor a 30 s retry wait was sat out.
  slow.delay = 20000ms;
  server.setDefault(slow);
  Client client = makeClient(server.url(), {}, {0s, 30s, 30s, 30s});
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  const auto start = Clock::now();
  Record rec;
  const Status got = client.get(ctx, "/g", rec.fields());
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(isCanceled(got.error()));
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(ClientTest, ReusesOneConnectionAcrossRequests) {
  server.setDefault(reply(200, R"({"value":"x"})"));
  Client client = makeClient(server.url());
  Record rec;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.get(ctx, "/g", rec.fields()).has_value());
  ASSERT_TRUE(client.post(ctx, "/p", JsonObject{}).has_value());
  EXPECT_EQ(server.requests().size(), 4u);
  // Holds because the same Client serves the four requests, and its transport keeps the connection
  // open between them, also from GET to POST.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(ClientTest, RedirectsFollowMethodRulesAndKeepTheKeyAtHome) {
  FakeHttpServer other;  // another port: another origin
  other.setDefault(reply(200, R"({"value":"elsewhere"})"));
  server.setHandler([&](const testing::RecordedRequest& req) {
    if (req.target == "/same") return reply(307, "", "Location: /moved\r\n");
    if (req.target == "/moved") return reply(200, R"({"value":"home"})");
    if (req.target == "/see-other") return reply(303, "", "Location: /moved\r\n");
    if (req.target == "/away") return reply(302, "", "Location: " + other.url() + "/there\r\n");
    if (req.target == "/keep-away") return reply(308, "", "Location: " + other.url() + "/there\r\n");
    if (req.target == "/no-location") return reply(302, "");
    return reply(404, "");
  });
  Client client = makeClient(server.url());

  // 307 repeats the request as it was: method, body and key.
  ASSERT_TRUE(client.post(ctx, "/same", JsonObject{{"a", "1"}}).has_value());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, R"({"a":"1"})");
  EXPECT_EQ(reqs[1].header("X-API-Key"), "secret-key");

  ASSERT_TRUE(client.post(ctx, "/see-other", JsonObject{{"a", "1"}}).has_value());
  // The server keeps counting from the start of the test, so this call adds entries 2 and 3. After
  // a 303 the second of them is a GET without body or content type.
  reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].method, "GET");
  EXPECT_EQ(reqs[3].body, "");
  EXPECT_FALSE(reqs[3].hasHeader("Content-Type"));
  EXPECT_EQ(reqs[3].header("X-API-Key"), "secret-key");

  Record rec;
  ASSERT_TRUE(client.get(ctx, "/away", rec.fields()).has_value());
  EXPECT_EQ(rec.value, "elsewhere");
  ASSERT_TRUE(client.post(ctx, "/away", JsonObject{{"a", "1"}}).has_value());
  ASSERT_TRUE(client.post(ctx, "/keep-away", JsonObject{{"a", "2"}}).has_value());
  const auto there = other.requests();
  // In order: the GET, the POST that a 302 turned into a GET, and the POST that a 308 kept with
  // its body. The key is dropped in the three cases, since a different port makes a different
  // origin.
  ASSERT_EQ(there.size(), 3u);
  for (const auto& r : there) EXPECT_FALSE(r.hasHeader("X-API-Key")) << "the key went to another origin";
  EXPECT_EQ(there[1].method, "GET");
  EXPECT_EQ(there[1].body, "");
  EXPECT_EQ(there[2].method, "POST");
  EXPECT_EQ(there[2].body, R"({"a":"2"})");

  // A redirect without a place to go is the reply itself.
  const Status noLocation = client.get(ctx, "/no-location", rec.fields());
  ASSERT_FALSE(noLocation.has_value());
  // The GET treats an unfollowed 302 as an error, whereas a POST accepts the same reply in an
  // earlier test.
  EXPECT_EQ(noLocation.error().message(), "HTTP 302: ");
}

TEST_F(ClientTest, EndlessRedirectsFailAsAnExchangeAndAreRetried) {
  server.setDefault(reply(302, "", "Location: /loop\r\n"));
  Record rec;
  const Status got = makeClient(server.url()).get(ctx, "/loop", rec.fields());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "GET \"" + server.url() + "/loop\": stopped after 10 redirects");
  // Each attempt sends the first request and then follows 10 redirects, 11 requests in all; four
  // attempts make 44.
  EXPECT_EQ(server.requests().size(), 4u * 11u);
}

TEST_F(ClientTest, ProxyComesFromTheEnvironmentButNeverForLoopback) {
  FakeHttpServer proxy;
  proxy.setDefault(reply(200, R"({"value":"via proxy"})"));
  testing::ScopedEnv upper("HTTP_PROXY", proxy.url().c_str());
  // The other spellings and both exclusion lists are unset, so a proxy setup on the machine cannot
  // change the result.
  testing::ScopedEnv lower("http_proxy", nullptr);
  testing::ScopedEnv none("NO_PROXY", nullptr);
  testing::ScopedEnv none2("no_proxy", nullptr);
  const TransportOptions options = TransportOptions::fromEnvironment();

  Record rec;
  // Names under .invalid do not resolve, so a reply can have come from nowhere but the proxy. It
  // receives the full URL as its target.
  ASSERT_TRUE(makeClient("http://control.invalid", options).get(ctx, "/api/d", rec.fields()).has_value());
  EXPECT_EQ(rec.value, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://control.invalid/api/d");

  server.setDefault(reply(200, R"({"value":"direct"})"));
  ASSERT_TRUE(makeClient(server.url(), options).get(ctx, "/api/d", rec.fields()).has_value());
  EXPECT_EQ(rec.value, "direct");
  // Still the one request from before: the loopback server was reached directly, although the same
  // options name a proxy.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// A proxy that opens the tunnel and then drops it, or a TLS handshake that
// fails inside it: no reply from the service ever arrived, so every attempt is
// made, and the proxy's own "200 Connection established" is never taken for one.
TEST_F(ClientTest, FailureInsideAProxyTunnelIsRetried) {
  FakeHttpServer proxy;
  struct Case {
    const char* name;
    ScriptedReply tunnel;
  };
  const Case cases[] = {
      {"closed after CONNECT", {.raw = "HTTP/1.1 200 Connection established\r\n\r\n", .close = true}},
      {"not TLS inside the tunnel",
       {.raw = "HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
        .close = true}},
  };
  testing::ScopedEnv upper("HTTPS_PROXY", proxy.url().c_str());
  testing::ScopedEnv lower("https_proxy", nullptr);
  testing::ScopedEnv none("NO_PROXY", nullptr);
  testing::ScopedEnv none2("no_proxy", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The proxy is shared by both rows and keeps its record, so each row counts from where the
    // previous one ended.
    const std::size_t before = proxy.requests().size();
    proxy.setDefault(c.tunnel);
    Record rec;
    const Status got = makeClient("https://control.invalid", TransportOptions::fromEnvironment())
                           .get(ctx, "/api/d", rec.fields());
    ASSERT_FALSE(got.has_value());
    // In the second row plain HTTP arrives where the TLS handshake is expected. The "200 OK" in it
    // must not pass for a reply from the service.
    EXPECT_EQ(got.error().kind(), ErrorKind::Unavailable) << got.error().message();
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size() - before, 4u);
    EXPECT_EQ(requests.back().method, "CONNECT");
    EXPECT_EQ(requests.back().target, "control.invalid:443");
  }
}

TEST_F(ClientTest, RealScheduleWaitsOneTwoAndFourSeconds) {
  for (int i = 0; i < 3; ++i) server.enqueue(reply(503, "busy"));
  server.enqueue(reply(200, R"({"value":"at last"})"));
  Record rec;
  const Status got = makeClient(server.url(), {}, defaultDelays()).get(ctx, "/g", rec.fields());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(rec.value, "at last");
  const auto at = server.arrivals();
  ASSERT_EQ(at.size(), 4u);
  const std::chrono::milliseconds want[] = {1000ms, 2000ms, 4000ms};
  // Gap i lies between attempts i and i + 1. The lower bound proves the wait; the 800 ms above it
  // leave room for a slow machine. The test takes about 7 s.
  for (int i = 0; i < 3; ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[i + 1] - at[i]);
    EXPECT_GE(gap, want[i]);
    EXPECT_LT(gap, want[i] + 800ms);
  }
}

TEST(ClientTls, VerifiesAgainstACertificateFromSSL_CERT_FILE) {
  testing::TempDir dir;
  testing::sh("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
              "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + dir / "key.pem" + " -out " +
              dir / "cert.pem" + " 2>/dev/null");
  httplib::SSLServer tls((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  ASSERT_TRUE(tls.is_valid());
  std::string seenKey;
  tls.Get("/api/d", [&](const httplib::Request& req, httplib::Response& res) {
    seenKey = req.get_header_value("X-API-Key");
    res.set_content(R"({"value":"tls"})", "application/json");
  });
  // Binding takes place before the thread starts, so the port is known here and cannot be taken by
  // another process in between.
  const int port = tls.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { tls.listen_after_bind(); });
  // Declared after the server and the thread, so it runs before either is destroyed, also when an
  // assertion leaves the test early. Without the join, destroying the running thread would end the
  // process.
  testing::ScopeGuard stopServing([&] {
    tls.stop();
    serving.join();
  });
  while (!tls.is_running()) std::this_thread::sleep_for(5ms);
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  CancelToken ctx;
  Record rec;

  {
    testing::ScopedEnv trust("SSL_CERT_FILE", (dir / "cert.pem").c_str());
    // The options are read while SSL_CERT_FILE is set, and the transport is new in each block, so
    // the trust given here does not carry over to the next client.
    Client client(base, "tls-key", std::make_shared<HttpTransport>(TransportOptions::fromEnvironment()),
                  shortDelays());
    const Status got = client.get(ctx, "/api/d", rec.fields());
    EXPECT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(rec.value, "tls");
    EXPECT_EQ(seenKey, "tls-key");
  }
  {
    // Without the private CA the certificate is refused, and that is retried like any exchange failure.
    testing::ScopedEnv trust("SSL_CERT_FILE", nullptr);
    Client client(base, "tls-key", std::make_shared<HttpTransport>(TransportOptions::fromEnvironment()),
                  shortDelays());
    const Status got = client.get(ctx, "/api/d", rec.fields());
    // Rests on the status and not on rec.value, which still holds "tls" from the first block.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::Unavailable) << got.error().message();
  }
}

}  // namespace
}  // namespace kavro::control
