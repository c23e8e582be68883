#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/secret.h"
#include "control/http_transport.h"
#include "control/json_reader.h"
#include "control/json_writer.h"

namespace kavro::control {

// Waits before each attempt of one request: four attempts, 7 s of waiting in all.
std::vector<std::chrono::nanoseconds> defaultDelays();

// The control-service client: API paths become URLs under the base URL, every
// request carries the API key, and failed attempts are repeated on `delays`.
// A key kept in a file is read again for every attempt; `withKeyRead` pins
// it for a run of requests.
class Client {
 public:
  Client(std::string baseURL, Secret apiKey, std::shared_ptr<HttpTransport> httpClient,
         std::vector<std::chrono::nanoseconds> delays = defaultDelays());

  // A client for one cycle's requests: the key read now, once, from its file
  // (this client itself when the key was given as a value). Fails, naming
  // the file, when the file cannot give a key.
  Result<Client> withKeyRead() const;

  // One logical request. A reply below 500 is returned with its body; 500 and
  // above, an exchange that fails, or a key file that gives no key, is
  // repeated; the last failure is returned.
  // The installed observer hears of every attempt, under the path's endpoint.
  Result<HttpReply> request(const CancelToken& ctx, const std::string& method, const std::string& path,
                            const std::string& body) const;

  // GETs `path` and, on status 200, decodes the first JSON value of the reply
  // into the fields of the caller's record.
  Status get(const CancelToken& ctx, const std::string& path, const JsonFields& out) const;

  // POSTs `payload` as JSON; returns the reply body on a status below 400.
  Result<std::string> post(const CancelToken& ctx, const std::string& path, const JsonValue& payload) const;

  const std::string& baseURL() const { return baseURL_; }

 private:
  std::string baseURL_;
  Secret apiKey_;
  std::shared_ptr<HttpTransport> httpClient_;
  std::vector<std::chrono::nanoseconds> delays_;
};

// The last segment of an API path, without its query ("desired" of
// "/api/project-worker/w1/desired?project_id=p1").
std::string_view endpointOf(std::string_view path);

// "HTTP <status>: <body trimmed>".
Error statusError(long status, std::string_view body);

}  // namespace kavro::control
