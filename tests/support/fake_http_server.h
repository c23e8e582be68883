#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavro::testing {

// One request as it arrived on the wire.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::string head;    // request line and headers, raw
  std::string body;
  int connection = 0;  // which accepted connection carried it (1, 2, ...)

  // The value of the first header with this name (case-insensitive), or "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// What the server answers to one request: raw bytes, sent as they are.
struct ScriptedReply {
  std::string raw;
  std::chrono::milliseconds delay{0};  // before anything is sent
  bool close = false;                  // close the connection after sending
  bool hangUp = false;                 // close without sending anything
  std::chrono::milliseconds stall{0};  // after sending, hold the connection this long, then close
};

// A reply with this status, body and extra header lines, with a correct Content-Length.
ScriptedReply reply(int status, const std::string& body = "", const std::string& extraHeaders = "");

// A scripted HTTP/1.1 server on 127.0.0.1 with keep-alive, run on its own
// threads; it records every request and answers from a queue of replies,
// then with the default reply.
// A loopback address of its own for one test server, drawn at random from
// 127.0.0.0/8 (never 127.0.0.1): a worker of another test that still polls a
// port its own server has given up cannot reach a server that took that
// port number since.
std::string loopbackHost();

class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::string url() const;  // "http://<host>:<port>"
  const std::string& host() const { return host_; }
  int port() const { return port_; }

  void enqueue(ScriptedReply r);
  void setDefault(ScriptedReply r);
  // Decides every reply itself; the queue is then not used.
  void setHandler(std::function<ScriptedReply(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;
  int connections() const { return connections_.load(); }
  // Times at which requests arrived.
  std::vector<std::chrono::steady_clock::time_point> arrivals() const;

 private:
  void acceptLoop();
  void serve(int fd, int connection);
  ScriptedReply next(const RecordedRequest& req);

  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::string host_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::deque<ScriptedReply> queue_;
  ScriptedReply default_;
  std::function<ScriptedReply(const RecordedRequest&)> handler_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  std::vector<int> clientFds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace kavro::testing
