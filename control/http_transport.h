#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace kavro::control {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string url;
  Headers headers;
  std::string body;  // empty: the request has no body at all
  // Headers sent only to the origin of `url`, never across a redirect to another one.
  std::vector<std::string> originBoundHeaders;
};

// A reply whose status and headers arrived. When the body broke off after
// that (connection reset, short body, time limit, too large), `readError`
// says so and `body` holds what was read.
struct HttpReply {
  long status = 0;
  std::string body;
  std::optional<Error> readError;
};

// Settings of the transport, read from the environment once at start.
struct TransportOptions {
  std::chrono::milliseconds timeout{30000};  // one exchange, redirects and body included
  std::size_t maxBody = 16u << 20;
  int maxRedirects = 10;
  std::string httpProxy, httpsProxy, noProxy;
  std::string caFile, caDir;

  // Proxies from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (upper case first, then
  // lower case) and a private CA from SSL_CERT_FILE and SSL_CERT_DIR.
  static TransportOptions fromEnvironment();
};

// The HTTP client: one libcurl handle for the life of the process, so the
// connection to the service is reused from exchange to exchange.
class HttpTransport {
 public:
  explicit HttpTransport(TransportOptions options);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // One exchange: sends the request, follows redirects hop by hop and reads
  // the reply. Fails with kind InvalidArgument when the request cannot be
  // built, with kind Unavailable or Cancelled when no reply arrived.
  Result<HttpReply> exchange(const CancelToken& ctx, const HttpRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::control
