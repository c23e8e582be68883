/*
 * Serves scripted HTTP replies on a loopback address and records what clients send. One thread
 * accepts connections and starts a worker for each; a worker reads a request, has it recorded and
 * answered by next(), and sends the raw reply, repeating while the connection stays open. The
 * mutex guards the script, the records and the lists of workers and descriptors. A stop pipe wakes
 * the acceptor and any worker that is waiting out a delay, so teardown does not have to sit
 * through them.
 */
#include "tests/support/fake_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace kavro::testing {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has gone
// away into a false return instead of a SIGPIPE that would end the test process.
bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Starts at the end of the request line and compares line by line, ignoring case; the first match
// wins and leading blanks are dropped. An absent header and an empty one both give "", and
// hasHeader tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
  const std::string want = lower(name) + ":";
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const size_t end = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, end - pos - 2);
    if (lower(line).rfind(want, 0) == 0) {
      std::string v = line.substr(want.size());
      v.erase(0, v.find_first_not_of(' '));
      return v;
    }
    pos = end;
  }
  return "";
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  // The line break in front ties the match to the start of a line, so neither a value nor the tail
  // of a longer name can match.
  return lower(head).find("\r\n" + lower(name) + ":") != std::string::npos;
}

// Each line in extraHeaders must bring its own CRLF, because the blank line that ends the head is
// added right behind it. Content-Length is always written from the body.
ScriptedReply reply(int status, const std::string& body, const std::string& extraHeaders) {
  ScriptedReply r;
  r.raw = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
  return r;
}

std::string loopbackHost() {
  std::random_device seed;
  std::uniform_int_distribution<int> byte(1, 254);
  return "127." + std::to_string(byte(seed)) + "." + std::to_string(byte(seed)) + "." + std::to_string(byte(seed));
}

FakeHttpServer::FakeHttpServer() : host_(loopbackHost()), default_(reply(404, "no scripted reply")) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("fake server: cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("fake server: pipe");
  // Started last, since the loop uses the listening socket and the stop pipe at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters. The acceptor is joined first, as it alone adds workers and descriptors; then
// shutdown wakes workers blocked in recv or send, and they are joined. Descriptors are closed only
// after that, so no number can be reused while a worker still holds it.
FakeHttpServer::~FakeHttpServer() {
  stopping_ = true;
  (void)!::write(stopPipe_[1], "x", 1);
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : clientFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  for (int fd : clientFds_) ::close(fd);
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::string FakeHttpServer::url() const { return "http://" + host_ + ":" + std::to_string(port_); }

void FakeHttpServer::enqueue(ScriptedReply r) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(r));
}

void FakeHttpServer::setDefault(ScriptedReply r) {
  std::lock_guard<std::mutex> lock(mu_);
  default_ = std::move(r);
}

void FakeHttpServer::setHandler(std::function<ScriptedReply(const RecordedRequest&)> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<std::chrono::steady_clock::time_point> FakeHttpServer::arrivals() const {
  std::lock_guard<std::mutex> lock(mu_);
  return arrivals_;
}

// Records the request before choosing the reply, so a client that has its answer will find the
// request in requests(). A handler goes before the queue, and the queue before the default. The
// handler runs with the mutex held, so it must not call the server's locking methods, such as
// enqueue or requests.
ScriptedReply FakeHttpServer::next(const RecordedRequest& req) {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.push_back(req);
  arrivals_.push_back(std::chrono::steady_clock::now());
  if (handler_) return handler_(req);
  if (queue_.empty()) return default_;
  ScriptedReply r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

void FakeHttpServer::acceptLoop() {
  while (!stopping_) {
    pollfd pfds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(pfds, 2, -1) < 0) continue;
    // The byte in the stop pipe is never read, so the pipe stays readable for every thread that
    // polls it.
    if (pfds[1].revents) break;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int n = ++connections_;
    std::lock_guard<std::mutex> lock(mu_);
    clientFds_.push_back(fd);
    workers_.emplace_back([this, fd, n] { serve(fd, n); });
  }
}

// Runs on its own thread for one connection. buf outlives each round because a read may already
// hold the start of the next request. At the end the socket is only shut down; the destructor
// closes it.
void FakeHttpServer::serve(int fd, int connection) {
  std::string buf;
  char chunk[8192];
  for (;;) {
    // Read one request: head up to the blank line, then Content-Length bytes.
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    RecordedRequest req;
    // Keeps the CRLF of the last header line, so that each line in head is terminated, and leaves
    // out the blank line.
    req.head = buf.substr(0, headEnd + 2);
    req.connection = connection;
    const size_t sp1 = req.head.find(' ');
    const size_t sp2 = req.head.find(' ', sp1 + 1);
    req.method = req.head.substr(0, sp1);
    req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
    // Without the header the text is empty, strtoul gives 0 and the body is empty.
    const size_t length = std::strtoul(req.header("Content-Length").c_str(), nullptr, 10);
    buf.erase(0, headEnd + 4);
    while (buf.size() < length) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    const ScriptedReply r = next(req);
    if (r.delay.count() > 0) {
      // Polling the stop pipe serves as a sleep that the destructor can cut short.
      pollfd p = {stopPipe_[0], POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(r.delay.count()));
    }
    // Ends the connection with no reply at all, though the request has been recorded.
    if (r.hangUp) break;
    if (!writeAll(fd, r.raw) || r.close) break;
    // The reply is out, but the connection stays open and silent for this long before it ends; no
    // further request is read from it.
    if (r.stall.count() > 0) {
      pollfd p = {stopPipe_[0], POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(r.stall.count()));
      break;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace kavro::testing
