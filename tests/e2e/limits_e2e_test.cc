// The built worker against remotes that never answer or never finish: the
// ceiling and the stall limit end git with everything it started, the
// worker's memory stays flat, and housekeeping that is quiet is no stall.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/git_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_e2e.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::concat;
using testing::kWorker;
using testing::moveCommands;
using testing::WorkerE2E;
using testing::writeDesired;

// The command lines of running processes that contain `text`.
std::vector<std::string> processesWith(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string cmd = testing::readFile(e.path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(text) != std::string::npos && cmd.find("kavro-control-local") == std::string::npos) out.push_back(cmd);
  }
  return out;
}

// A loopback server that accepts every connection and never sends a byte.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The kernel completes the handshakes from the backlog; nobody ever reads or answers.
    ::listen(fd_, 64);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(WorkerE2E, RemoteThatNeverAnswersFailsTheCycleAtTheCeiling) {
  SilentServer silent;
  const std::string remote = "http://127.0.0.1:" + std::to_string(silent.port()) + "/x.git";
  const std::string url = startService({"--git-sha", origin->head(), "--git-url", remote});
  const auto start = Clock::now();
  const auto r = runOnce(url, {{"KAVRO_GIT_TIMEOUT", "2s"}});
  EXPECT_LT(Clock::now() - start, 15s);
  EXPECT_EQ(r.exitCode, 0);
  const std::string text = "git clone --no-checkout " + remote + " " + repo + "/.kavro-git-clone: Cloning into '" + repo +
                           "/.kavro-git-clone'...: timed out after 2s";
  EXPECT_EQ(r.err, "sync failed: " + text + "\n");
  EXPECT_EQ(events().back(), "report failed [] [" + origin->head() + "] [" + text + "]");
  EXPECT_EQ(processesWith(std::to_string(silent.port()) + "/x.git"), std::vector<std::string>{})
      << "git and its remote helper are gone with the command";

  // The next cycle runs on schedule and meets the same limit: nothing is wedged.
  const auto again = runOnce(url, {{"KAVRO_GIT_TIMEOUT", "2s"}});
  EXPECT_EQ(again.err, "sync failed: " + text + "\n");
}

// A TLS handshake that never ends (which git's own low-speed limit does not
// cover) fails the cycle by itself at the stall limit, well before the
// ceiling. (The default stall limit is asserted where it is computed.)
TEST_F(WorkerE2E, RemoteThatNeverAnswersTheHandshakeFailsTheCycleAtTheStallLimit) {
  SilentServer silent;
  const std::string remote = "https://127.0.0.1:" + std::to_string(silent.port()) + "/x.git";
  const std::string url = startService({"--git-sha", origin->head(), "--git-url", remote});
  const auto start = Clock::now();
  const auto r = runOnce(url, {{"KAVRO_GIT_TIMEOUT", "20s"}, {"KAVRO_GIT_STALL_TIMEOUT", "2s"}});
  const auto took = Clock::now() - start;
  EXPECT_LT(took, 15s);
  EXPECT_GE(took, 2s);
  EXPECT_EQ(r.exitCode, 0);
  const std::string text = "git clone --no-checkout " + remote + " " + repo + "/.kavro-git-clone: Cloning into '" + repo +
                           "/.kavro-git-clone'...: timed out after 2s without progress";
  EXPECT_EQ(r.err, "sync failed: " + text + "\n");
  EXPECT_EQ(events().back(), "report failed [] [" + origin->head() + "] [" + text + "]");
  EXPECT_EQ(processesWith(std::to_string(silent.port()) + "/x.git"), std::vector<std::string>{})
      << "git and its remote helper are gone with the command";
}

// A git server over HTTP on loopback that advertises one branch and then,
// asked for it, sends "remote:" progress over side-band for ever.
class EndlessProgressServer {
 public:
  explicit EndlessProgressServer(std::string sha) : sha_(std::move(sha)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessProgressServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (const int client = client_.load(); client >= 0) ::shutdown(client, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/endless.git"; }
  long long sent() const { return sent_.load(); }

 private:
  static std::string pkt(const std::string& payload) {
    char length[8];
    std::snprintf(length, sizeof length, "%04zx", payload.size() + 4);
    return length + payload;
  }
  bool send(int fd, const std::string& data) {
    for (std::size_t at = 0; at < data.size();) {
      const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
      sent_ += n;
    }
    return true;
  }
  void serve() {
    while (!stopping_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      client_ = client;
      answer(client);
      client_ = -1;
      ::close(client);
    }
  }
  // Answers the requests of one connection until it ends.
  void answer(int fd) {
    std::string in;
    char buf[4096];
    while (!stopping_) {
      const auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      const std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      if (head.rfind("GET ", 0) == 0) {
        const std::string body = pkt("# service=git-upload-pack\n") + "0000" +
                                 pkt(sha_ + " HEAD" + std::string(1, '\0') +
                                     "multi_ack_detailed side-band-64k ofs-delta agent=endless\n") +
                                 pkt(sha_ + " refs/heads/main\n") + "0000";
        if (!send(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/x-git-upload-pack-advertisement\r\n"
                      "Cache-Control: no-cache\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body)) {
          return;
        }
        continue;
      }
      // The negotiation, whatever it says: "NAK", then progress and never a pack.
      if (!send(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/x-git-upload-pack-result\r\n"
                    "Cache-Control: no-cache\r\nConnection: close\r\n\r\n" + pkt("NAK\n"))) {
        return;
      }
      std::string progress(1, '\2');
      while (progress.size() + 64 < 65000) progress += "Counting objects that never come: " + std::string(29, '.') + "\n";
      const std::string packet = pkt(progress);
      while (!stopping_ && send(fd, packet)) {
      }
      return;
    }
  }

  std::string sha_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> client_{-1};
  std::atomic<long long> sent_{0};
  std::thread thread_;
};

// A remote that streams progress for ever keeps git's output flowing, so the
// stall limit never fires: the ceiling ends it, and the worker's memory stays
// flat all the while, since only the ends of git's output are kept. (The
// ceiling leaves time for several times 64 MiB to pass, on a busy machine
// under the sanitizers too.)
TEST_F(WorkerE2E, EndlessProgressFromTheRemoteLeavesTheWorkersMemoryFlat) {
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  EndlessProgressServer endless(sha);
  const std::string url = startService({"--git-sha", sha, "--git-url", endless.url()});
  testing::BackgroundProcess worker({kWorker, "--server", url, "--once"}, workerEnv({{"KAVRO_GIT_TIMEOUT", "20s"}}),
                                    tmp / "worker.out", tmp / "worker.err");
  long peakKiB = 0;
  std::optional<int> exited;
  const auto deadline = Clock::now() + 60s;
  while (!(exited = worker.wait(20ms)) && Clock::now() < deadline) {
    const std::string status = testing::readFile("/proc/" + std::to_string(worker.pid()) + "/status");
    if (const auto at = status.find("VmHWM:"); at != std::string::npos) {
      peakKiB = std::max(peakKiB, std::strtol(status.c_str() + at + 6, nullptr, 10));
    }
  }
  ASSERT_EQ(exited, 0);
  EXPECT_GT(endless.sent(), 64ll << 20) << "the remote sent more than the worker may hold";
  EXPECT_GT(peakKiB, 0);
  EXPECT_LT(peakKiB, 64 * 1024) << "the worker's peak memory, in KiB";
  // A newer git adds its advice on the initial branch's name (this remote
  // names no HEAD) after "Cloning into": git's own lines, passed on as they are.
  std::string report = events().back();
  for (auto at = report.find("\nhint:"); at != std::string::npos; at = report.find("\nhint:", at)) {
    report.erase(at, report.find('\n', at + 1) - at);
  }
  EXPECT_EQ(report.rfind("report failed [] [" + sha + "] [git clone --no-checkout " + endless.url() + " " + repo +
                             "/.kavro-git-clone: Cloning into '" + repo + "/.kavro-git-clone'...\nremote: Counting",
                         0),
            0u)
      << report.substr(0, 300);
  EXPECT_TRUE(report.ends_with(".....: timed out after 20s]"))
      << report.substr(report.size() - std::min<std::size_t>(report.size(), 300));
  EXPECT_NE(report.find(" bytes left out ...]\n"), std::string::npos);
  EXPECT_LT(report.size(), 70u * 1024);
}

// The worker killed alone (SIGKILL, the OOM killer) while its clone waits on
// a server that never answers: git, its remote helper and the worker's guard
// end with it, and the next worker syncs at once.
TEST_F(WorkerE2E, StalledCloneEndsWithAWorkerKilledAlone) {
  SilentServer silent;
  const std::string remote = "http://127.0.0.1:" + std::to_string(silent.port()) + "/x.git";
  const std::string state = tmp / "desired.json";
  writeDesired(state, remote, origin->head());
  const std::string url = startService({"--state", state});
  {
    testing::BackgroundProcess worker({kWorker, "--server", url, "--poll-interval", "1h"}, workerEnv(),
                                      tmp / "worker.out", tmp / "worker.err");
    ASSERT_TRUE(testing::eventually([&] { return processesWith(remote).size() >= 2; }, 20s))
        << "git clone and git-remote-http wait on the server";
    ASSERT_EQ(::kill(worker.pid(), SIGKILL), 0);
    EXPECT_TRUE(testing::eventually([&] { return processesWith(remote).empty(); }, 5s))
        << "the dead worker's git runs on: " << processesWith(remote).size();
    EXPECT_TRUE(testing::eventually([&] { return processesWith("--server " + url + " ").empty(); }, 5s))
        << "nothing of the worker is left";
  }
  writeDesired(state, origin->bare(), origin->head());
  const auto start = Clock::now();
  const auto r = runOnce(url);
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(events().back(), "report synced [" + origin->head() + "] [" + origin->head() + "] []");
}

// The housekeeping a fetch brings (a repack reads its packs through mapped
// memory, which no read or write call shows; a pre-auto-gc hook that sleeps
// stands in for a long one) runs after the checkout, outside the stall
// watch: the sync ends "synced", not cut off as a stall.
TEST_F(WorkerE2E, HousekeepingQuietPastTheStallLimitIsNoStall) {
  const std::string hooks = tmp / "hooks";
  fs::create_directories(hooks);
  std::ofstream(tmp / "home/.gitconfig") << "[gc]\n\tautoPackLimit = 1\n[transfer]\n\tunpackLimit = 1\n"
                                         << "[core]\n\thooksPath = " << hooks << "\n";
  std::ofstream(hooks + "/pre-auto-gc") << "#!/bin/sh\nsleep 2\n";
  fs::permissions(hooks + "/pre-auto-gc", fs::perms::owner_all);
  const std::string state = tmp / "desired.json";
  const std::string remote = "file://" + origin->bare();
  writeDesired(state, remote, origin->head());
  const std::string url = startService({"--state", state});
  const std::map<std::string, std::optional<std::string>> limits = {{"KAVRO_GIT_STALL_TIMEOUT", "1s"},
                                                                    {"KAVRO_GIT_TIMEOUT", "60s"}};
  ASSERT_EQ(runOnce(url, limits).err, "");
  const std::string first = origin->head();
  const std::string second = origin->commit("a second pack");
  writeDesired(state, remote, second);
  const size_t from = events().size();
  const auto r = runOnce(url, limits);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(events(from),
            concat({{"register starting", "desired", "git rev-parse HEAD", "report syncing [" + first + "] [" + second + "] []",
                     testing::kOriginURLs},
                    moveCommands(first, second),
                    {"git rev-parse HEAD", "report synced [" + second + "] [" + second + "] []"}}));
  EXPECT_EQ(testing::sh("git -C " + repo + " count-objects -v | sed -n 's/^packs: //p'"), "1\n") << "the gc did run";
}

}  // namespace
}  // namespace kavro
