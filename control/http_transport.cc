#include "control/http_transport.h"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/observe.h"
#include "base/text.h"

namespace kavro::control {
namespace {

using Clock = std::chrono::steady_clock;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrDeleter {
  void operator()(char* s) const { curl_free(s); }
};

std::string envFirst(const char* upper, const char* lower) {
  std::string v = getenvOr(upper);
  return v.empty() ? getenvOr(lower) : v;
}

struct ParsedURL {
  std::string scheme, host, port;
};

std::optional<ParsedURL> parseURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  // Non-support schemes still parse here; the transfer refuses them later as an exchange failure.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  ParsedURL out;
  auto part = [&](CURLUPart which, unsigned flags, std::string& into) {
    char* raw = nullptr;
    if (curl_url_get(u.get(), which, &raw, flags) == CURLUE_OK && raw) {
      std::unique_ptr<char, CurlStrDeleter> owned(raw);
      into = raw;
    }
  };
  part(CURLUPART_SCHEME, 0, out.scheme);
  part(CURLUPART_HOST, 0, out.host);
  part(CURLUPART_PORT, CURLU_DEFAULT_PORT, out.port);
  std::transform(out.host.begin(), out.host.end(), out.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The scheme counts too, so a redirect from https to http on the same host leaves the origin, and
// origin-bound headers are dropped.
bool sameOrigin(const ParsedURL& a, const ParsedURL& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool isLoopbackHost(const std::string& host) {
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "[::1]" || host == "::1";
}

// CR, LF or NUL could end the header line early. The length of 3 is needed: without it the set
// would stop at its own NUL and leave that out.
bool validHeaderValue(const std::string& v) {
  return v.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool validMethod(const std::string& m) {
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(), [](unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

}  // namespace

TransportOptions TransportOptions::fromEnvironment() {
  TransportOptions o;
  o.httpProxy = envFirst("HTTP_PROXY", "http_proxy");
  o.httpsProxy = envFirst("HTTPS_PROXY", "https_proxy");
  o.noProxy = envFirst("NO_PROXY", "no_proxy");
  o.caFile = getenvOr("SSL_CERT_FILE");
  o.caDir = getenvOr("SSL_CERT_DIR");
  return o;
}

struct HttpTransport::Impl {
  TransportOptions options;
  std::unique_ptr<CURLM, MultiDeleter> multi;  // owns the connection pool
  std::unique_ptr<CURL, EasyDeleter> easy;     // reused for every hop

  // State of the hop in flight, filled by the callbacks.
  std::string body;
  bool tooLarge = false;
  bool headersDone = false;
  long status = 0;
  char errbuf[CURL_ERROR_SIZE] = {};

  static size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t len = size * n;
    if (self->body.size() + len > self->options.maxBody) {
      self->tooLarge = true;
      return 0;  // aborts the transfer with a write error
    }
    self->body.append(data, len);
    return len;
  }

  // The header callback is what tells a failure before the reply (retried)
  // from one while reading its body (not retried): a reply has arrived once a
  // final status's header block has ended. A proxy's answer to CONNECT never
  // reaches it (CURLOPT_SUPPRESS_CONNECT_HEADERS), so a tunnel that breaks
  // after "200 Connection established" is still a failure before the reply.
  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t len = size * n;
    const std::string_view line(data, len);
    // libcurl passes one header line per call, and the empty line ends a block. For a 100 followed
    // by a 200, the first empty line leaves headersDone false and the second sets it.
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->easy.get(), CURLINFO_RESPONSE_CODE, &code);
      self->status = code;
      self->headersDone = code >= 200;  // 1xx replies are passed over
    } else if (line.rfind("HTTP/", 0) == 0) {
      self->headersDone = false;
    }
    return len;
  }

  // One request to `url` and its reply, without following a redirect, within
  // what is left of the exchange's time until `deadline`.
  Result<HttpReply> hop(const CancelToken& ctx, const std::string& method, const std::string& url,
                        const std::optional<ParsedURL>& parsed, curl_slist* headers, const std::string& reqBody,
                        Clock::time_point deadline) {
    startHop();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const std::string where = method + " " + quote(redactURLUserinfo(url));
    if (left.count() <= 0) {
      return fail(Error(ErrorKind::Unavailable, where + ": time limit of " + formatDuration(options.timeout) +
                                                    " for the exchange exceeded"));
    }
    configure(method, url, parsed, headers, reqBody, left);
    const Transfer done = transfer(ctx);
    return replyOf(where, done);
  }

  // The handle and the hop's state made ready for a new hop. Reset keeps the
  // handle's caches; the connection pool lives in the multi handle.
  void startHop() {
    curl_easy_reset(easy.get());
    body.clear();
    tooLarge = false;
    headersDone = false;
    status = 0;
    errbuf[0] = '\0';
  }

  // The handle set up for one request, to end within `left`.
  void configure(const std::string& method, const std::string& url, const std::optional<ParsedURL>& parsed,
                 curl_slist* headers, const std::string& reqBody, std::chrono::milliseconds left) {
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (!options.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile.c_str());
    if (!options.caDir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, options.caDir.c_str());
    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (!reqBody.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, reqBody.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(reqBody.size()));
    }
    const std::string proxy = proxyFor(parsed);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    if (!proxy.empty() && !options.noProxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, options.noProxy.c_str());
  }

  // The proxy for a request to `parsed` (empty: none). It is chosen here, not
  // by libcurl, which ignores HTTP_PROXY and would send requests for loopback
  // addresses through the proxy.
  std::string proxyFor(const std::optional<ParsedURL>& parsed) const {
    if (!parsed || isLoopbackHost(parsed->host)) return {};
    if (parsed->scheme == "http") return options.httpProxy;
    if (parsed->scheme == "https") return options.httpsProxy;
    return {};
  }

  // How a transfer ended: libcurl's result, or cut short by the cancel.
  struct Transfer {
    CURLcode rc = CURLE_OK;
    bool cancelled = false;
  };

  // Runs the configured transfer to its end, or until `ctx` is cancelled.
  Transfer transfer(const CancelToken& ctx) {
    CURL* h = easy.get();
    Transfer done;
    curl_multi_add_handle(multi.get(), h);
    int running = 1;
    while (running) {
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
      if (!running) break;
      // An exchange in progress, bounded by its own time limit, is a sign of life.
      const auto wait = observe::aliveWithin(std::chrono::seconds(1));
      const int waitMs = static_cast<int>(
          std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
      struct curl_waitfd extra = {ctx.fd(), CURL_WAIT_POLLIN, 0};
      curl_multi_poll(multi.get(), &extra, 1, waitMs, nullptr);
      if (ctx.cancelled()) {
        done.cancelled = true;
        break;
      }
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) done.rc = msg->data.result;
    }
    curl_multi_remove_handle(multi.get(), h);
    return done;
  }

  // The hop's result: the reply once its headers arrived (with the error that
  // broke its body off, if any), else why none came. `where` names the request.
  Result<HttpReply> replyOf(const std::string& where, const Transfer& done) {
    std::optional<Error> failure;
    if (done.cancelled) {
      failure = canceledError();
    } else if (tooLarge) {
      failure = Error(ErrorKind::DataLoss, where + ": reply body exceeds " + std::to_string(options.maxBody >> 20) + " MiB");
    } else if (done.rc != CURLE_OK) {
      std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(done.rc));
      failure = Error(headersDone ? ErrorKind::DataLoss : ErrorKind::Unavailable, where + ": " + detail);
    }
    if (!headersDone) {
      return fail(failure ? *failure : Error(ErrorKind::Unavailable, where + ": no reply"));
    }
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    if (failure) reply.readError = *failure;
    return reply;
  }

  // libcurl resolves a relative Location against the current URL. The string belongs to the
  // handle, so it is copied out before the next hop resets it.
  std::string redirectTarget() {
    char* location = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) return location;
    return {};
  }
};

HttpTransport::HttpTransport(TransportOptions options) : impl_(std::make_unique<Impl>()) {
  // A function-local static initialises libcurl once per process, before the first handle is made.
  static CurlGlobal global;
  impl_->options = std::move(options);
  impl_->multi.reset(curl_multi_init());
  impl_->easy.reset(curl_easy_init());
  if (!impl_->multi || !impl_->easy) std::abort();  // out of memory at start
}

HttpTransport::~HttpTransport() = default;

Result<HttpReply> HttpTransport::exchange(const CancelToken& ctx, const HttpRequest& request) {
  // Each hop is compared with this first URL, not with the one before, so a redirect away and back
  // gets the origin-bound headers again on its return.
  const auto origin = parseURL(request.url);
  // This and the two checks below run before any traffic and give InvalidArgument, which
  // Client::request does not retry.
  if (!origin) {
    return fail(Error(ErrorKind::InvalidArgument, "parse " + quote(redactURLUserinfo(request.url)) + ": invalid URL"));
  }
  if (!validMethod(request.method)) {
    return fail(Error(ErrorKind::InvalidArgument, "net/http: invalid method " + quote(request.method)));
  }
  for (const auto& [name, value] : request.headers) {
    if (!validHeaderValue(value)) {
      return fail(Error(ErrorKind::InvalidArgument, "net/http: invalid header field value for " + quote(name)));
    }
  }
  const auto deadline = Clock::now() + impl_->options.timeout;
  std::string method = request.method;
  std::string url = request.url;
  std::string body = request.body;
  bool dropBodyHeaders = false;
  for (int redirects = 0;; ++redirects) {
    const auto here = parseURL(url);
    const bool home = here && sameOrigin(*here, *origin);
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      // The append returns the same head once the list exists, so the old pointer must be released
      // first; a plain reset would free the list it has just been given. On failure the old list
      // stays intact.
      if (next) {
        (void)headers.release();
        headers.reset(next);
      }
    };
    for (const auto& [name, value] : request.headers) {
      const bool bound = std::find(request.originBoundHeaders.begin(), request.originBoundHeaders.end(), name) !=
                         request.originBoundHeaders.end();
      if (bound && !home) continue;
      if (dropBodyHeaders && name == "Content-Type") continue;
      add(name + ": " + value);
    }
    add("Expect:");  // never wait for "100 Continue" before sending a small JSON body
    auto reply = impl_->hop(ctx, method, url, here, headers.get(), body, deadline);
    if (!reply) return reply;
    const long s = reply->status;
    const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    const std::string next = redirect ? impl_->redirectTarget() : std::string();
    if (next.empty()) return reply;
    // With maxRedirects at 10, ten redirects are followed and the eleventh fails.
    if (redirects + 1 > impl_->options.maxRedirects) {
      return fail(Error(ErrorKind::Unavailable, request.method + " " + quote(redactURLUserinfo(request.url)) +
                                                    ": stopped after " + std::to_string(impl_->options.maxRedirects) +
                                                    " redirects"));
    }
    // 303 always, and 301 or 302 after anything but GET, continue as a GET without a body.
    if (s == 303 || ((s == 301 || s == 302) && method != "GET" && method != "HEAD")) {
      // A HEAD stays a HEAD. A 307 or 308 does not get here and repeats its method and body
      // unchanged.
      if (method != "HEAD") method = "GET";
      body.clear();
      // Stays set for the later hops, because the body is gone for good.
      dropBodyHeaders = true;
    }
    url = next;
  }
}

}  // namespace kavro::control
