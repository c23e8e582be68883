/*
 * Sends requests to the control service and retries those that may succeed later. Both get and
 * post go through Client::request, which makes one attempt per entry of the delay list, reads the
 * key afresh for each, and tells the current observer how exchanges went. It hands back any reply
 * below 500, so the callers judge the remaining statuses and body read failures themselves.
 */
#include "control/client.h"

#include "base/observe.h"
#include "base/text.h"

namespace kavro::control {

// Each entry is the wait before one attempt: four attempts, the first at once, with 7 s of waiting
// in all.
std::vector<std::chrono::nanoseconds> defaultDelays() {
  using namespace std::chrono_literals;
  return {0s, 1s, 2s, 4s};
}

// The query goes first, so a '/' inside it cannot be taken for the last one: "/v1/report?ref=a/b"
// gives "report". Without a '/', rfind's npos plus one wraps to 0 and the whole path is kept.
std::string_view endpointOf(std::string_view path) {
  path = path.substr(0, path.find('?'));
  return path.substr(path.rfind('/') + 1);
}

Error statusError(long status, std::string_view body) {
  return Error(ErrorKind::HttpStatus, "HTTP " + std::to_string(status) + ": " + trim(body), static_cast<int>(status));
}

Client::Client(std::string baseURL, Secret apiKey, std::shared_ptr<HttpTransport> httpClient,
               std::vector<std::chrono::nanoseconds> delays)
    : baseURL_(std::move(baseURL)), apiKey_(std::move(apiKey)), httpClient_(std::move(httpClient)),
      delays_(std::move(delays)) {}

// The copy carries the key's text instead of the file, so later requests through it no longer
// follow changes to the file.
Result<Client> Client::withKeyRead() const {
  if (!apiKey_.fromFile()) return *this;
  KAVRO_TRY_ASSIGN(std::string key, apiKey_.read());
  return Client(baseURL_, Secret(std::move(key)), httpClient_, delays_);
}

Result<HttpReply> Client::request(const CancelToken& ctx, const std::string& method, const std::string& path,
                                  const std::string& body) const {
  HttpRequest req;
  req.method = method;
  req.url = baseURL_ + path;
  req.body = body;
  // Has to stay the first header: the loop writes the key through headers.front().
  req.headers.emplace_back("X-API-Key", "");  // set for each attempt below
  if (method == "POST") req.headers.emplace_back("Content-Type", "application/json");
  // The key belongs to the service alone: a redirect elsewhere does not get it.
  req.originBoundHeaders = {"X-API-Key"};

  const std::string_view endpoint = endpointOf(path);
  observe::Observer& watcher = observe::current();
  std::optional<Error> last;
  for (const auto& wait : delays_) {
    if (wait > std::chrono::nanoseconds::zero()) {
      // A wait that fails ends the request with its own error, not that of the last attempt.
      KAVRO_TRY(ctx.waitFor(wait));
    }
    // A key file missing now (being replaced, or not yet in place at start)
    // fails the attempt as an unreachable service would.
    auto key = apiKey_.read();
    if (!key) {
      last = key.error();
      continue;
    }
    req.headers.front().second = std::move(*key);
    auto reply = httpClient_->exchange(ctx, req);
    if (!reply) {
      if (reply.error().kind() == ErrorKind::InvalidArgument) return reply;  // cannot be built: no retry
      watcher.controlRequest(endpoint, "error");
      last = reply.error();
      continue;
    }
    watcher.controlRequest(endpoint, reply->status < 400 ? "ok" : reply->status < 500 ? "http_4xx" : "http_5xx");
    // A 4xx is an answer that is not retried: 404 returns at once, while 503 goes on to the next
    // delay.
    if (reply->status < 500) return reply;
    // A read failure here is ignored: whatever arrived goes into the status error.
    last = statusError(reply->status, reply->body);
  }
  // The error is that of the latest failed attempt; only an empty delay list leaves none.
  return fail(last ? *last : Error(ErrorKind::Internal, "no attempt was made"));
}

// Only 200 counts as success, so a 204 is an error too. The status is tested before the read
// error, so a 404 with a broken body is still reported as a 404.
Status Client::get(const CancelToken& ctx, const std::string& path, const JsonFields& out) const {
  KAVRO_TRY_ASSIGN(const HttpReply reply, request(ctx, "GET", path, ""));
  if (reply.status != 200) return fail(statusError(reply.status, reply.body));
  if (reply.readError) return fail(*reply.readError);
  return readJson(reply.body, out);
}

// Accepts any status below 400. Unlike get, it reports a read failure ahead of the status. The
// body is serialized once, and every attempt sends the same text.
Result<std::string> Client::post(const CancelToken& ctx, const std::string& path, const JsonValue& payload) const {
  const std::string body = writeJson(payload);
  KAVRO_TRY_ASSIGN(HttpReply reply, request(ctx, "POST", path, body));
  if (reply.readError) return fail(*reply.readError);
  if (reply.status < 400) return std::move(reply.body);
  return fail(statusError(reply.status, reply.body));
}

}  // namespace kavro::control
