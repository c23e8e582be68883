#include "git/askpass.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"
#include "git/remote_url.h"

namespace kavro::git {
namespace {

// The longest prompt the askpass passes on; git's prompts name one URL.
constexpr std::size_t kMaxPrompt = 16 * 1024;
// The longest answer the askpass takes.
constexpr std::size_t kMaxAnswer = 64 * 1024;
// The first byte of a request, and of an answer given or withheld.
constexpr char kRequest = 'P';
constexpr char kGiven = '0';
constexpr char kWithheld = '1';

std::optional<Result<std::string>>& program() {
  static std::optional<Result<std::string>> resolved;
  return resolved;
}

Result<std::string> resolveSelf(const char* self) {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink(self, buf, PATH_MAX);
  if (n <= 0) return fail(Error::fromErrno(std::string("git's askpass: readlink ") + self, errno));
  const std::string path(buf, static_cast<std::size_t>(n));
  // The file git would start must be the one running now: a program removed
  // or replaced since the start is not the worker's.
  struct stat running, there;
  if (path.empty() || path[0] != '/' || ::stat(self, &running) != 0 || ::stat(path.c_str(), &there) != 0 ||
      running.st_dev != there.st_dev || running.st_ino != there.st_ino) {
    return fail(Error(ErrorKind::NotFound, "git's askpass: the worker's own program " + path +
                                               " has been removed or replaced since the worker started"));
  }
  return path;
}

// "Username for '<url>': " and "Password for '<url>': ", <url> possibly empty.
bool promptFor(std::string_view prompt, std::string_view what) {
  const std::string head = std::string(what) + " for '";
  constexpr std::string_view tail = "': ";
  return prompt.size() >= head.size() + tail.size() && prompt.substr(0, head.size()) == head &&
         prompt.substr(prompt.size() - tail.size()) == tail;
}

}  // namespace

void resolveAskpassProgram(const char* self) { program() = resolveSelf(self); }

void setAskpassProgram(std::string path) { program() = Result<std::string>(std::move(path)); }

Result<std::string> askpassProgram() {
  if (!program()) return fail(Error(ErrorKind::Internal, "git's askpass: the worker's own program was never resolved"));
  return *program();
}

std::string askpassUser() {
  if (std::string user = trim(getenvOr("KAVRO_GITEA_USER")); !user.empty()) return user;
  if (std::string user = getenvOr("KAVRO_GIT_USERNAME"); !user.empty()) return user;
  return "ostrel";
}

// The decision is the worker's, prompt by prompt, because only git's prompt
// tells where git is about to send the answer (a redirect moves it). The
// prompt is taken apart as text, never evaluated. git writes a "/" or "@" of
// a user name or path escaped; an "@" after a "/" (as an older git may write)
// leaves the host uncertain.
AskpassReply askpassReply(std::string_view prompt, const TokenHosts& hosts, std::string_view user,
                          std::string_view token) {
  std::string_view answer;
  if (promptFor(prompt, "Username")) {
    answer = user;
  } else if (promptFor(prompt, "Password")) {
    answer = token;
  } else {
    return {true, "\n"};
  }
  // The URL between the prompt's first and last quote.
  std::string_view url = prompt.substr(prompt.find('\'') + 1);
  url = url.substr(0, url.rfind('\''));
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {false, "kavro-git: token withheld: git's prompt names no URL\n"};
  const std::string_view scheme = url.substr(0, sep);
  const std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  const std::size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string why;
  if (scheme != "https") {
    why = "not HTTPS";
  } else {
    if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos &&
                                                 rest.find('@', slash) != std::string_view::npos) {
      return {false, "kavro-git: token withheld: the URL in git's prompt names no certain host\n"};
    }
    // Written as the allowed hosts are: a host that is no host:port of that
    // form matches none of them.
    if (const auto key = hostPort(host)) {
      for (const std::string& allowed : hosts.hosts) {
        if (*key == allowed) return {true, std::string(answer) + "\n"};
      }
    }
    const std::string listed = join(hosts.hosts, ",");
    why = hosts.fromSetting ? "not in KAVRO_GITEA_HOST (" + listed + ")"
                            : "not the repository's host (" + (listed.empty() ? "none known" : listed) + ")";
  }
  return {false, "kavro-git: token withheld from " + std::string(scheme) + "://" + std::string(host) + ": " + why +
                     "\n"};
}

Result<AskpassServer> AskpassServer::open(std::string token, TokenHosts hosts, std::string user) {
  int pair[2];
  // SEQPACKET: one request is one message, with the asker's socket beside it.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return fail(Error::fromErrno("git's askpass: socketpair", errno));
  }
  AskpassServer server;
  server.mine_.reset(pair[0]);
  UniqueFd theirs(pair[1]);
  // Git's end is moved to a descriptor above the one git gets, so that the
  // launch's dup2 always lands it there without close-on-exec.
  server.theirs_.reset(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, kAskpassFd + 1));
  if (!server.theirs_.valid()) return fail(Error::fromErrno("git's askpass: fcntl", errno));
  server.token_ = std::move(token);
  server.hosts_ = std::move(hosts);
  server.user_ = std::move(user);
  return server;
}

AskpassServer::~AskpassServer() {
  if (!token_.empty()) ::explicit_bzero(token_.data(), token_.size());
}

bool AskpassServer::serve(pid_t group) noexcept {
  if (!mine_.valid()) return false;
  for (;;) {
    char buf[kMaxPrompt + 2];
    struct iovec iov = {buf, sizeof buf};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(mine_.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    // Every descriptor that came along is closed on the way out: one that
    // gets no answer tells its sender so by its end of file.
    std::vector<UniqueFd> fds;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds.emplace_back(fd);
      }
    }
    // No message and no descriptor: every holder of git's end has closed it.
    if (n == 0 && fds.empty()) return false;
    if (n < 1 || buf[0] != kRequest || fds.size() != 1 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) continue;
    // The kernel names the process that made the socket: it must be of the
    // command's process group and of the worker's user. A process outside the
    // group that got hold of git's end (from a process of the group it
    // traced) gets nothing.
    struct ucred peer = {};
    socklen_t len = sizeof peer;
    if (::getsockopt(fds[0].get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) continue;
    if (peer.pid <= 0 || peer.uid != ::geteuid() || ::getpgid(peer.pid) != group) continue;
    AskpassReply reply =
        askpassReply(std::string_view(buf + 1, static_cast<std::size_t>(n) - 1), hosts_, user_, token_);
    std::string wire(1, reply.given ? kGiven : kWithheld);
    wire += reply.text;
    // A fresh socket's buffer takes the answer whole: this never waits.
    (void)::send(fds[0].get(), wire.data(), wire.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::explicit_bzero(wire.data(), wire.size());
    ::explicit_bzero(reply.text.data(), reply.text.size());
  }
}

int askpassMain(const char* fdText, int argc, char** argv) noexcept {
  auto withheld = [](const char* why) {
    std::fprintf(stderr, "kavro-git: token withheld: %s\n", why);
    return 1;
  };
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(fdText, &end, 10);
  if (*fdText == '\0' || *end != '\0' || errno != 0 || fd < 0 || fd > INT_MAX) {
    return withheld("git's askpass was started without the worker's descriptor");
  }
  const std::string_view prompt = argc >= 2 && argv[1] != nullptr ? argv[1] : "";
  if (prompt.size() > kMaxPrompt) return withheld("git's prompt is too long");
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return withheld("no socket for the answer");
  UniqueFd mine(pair[0]);
  UniqueFd theirs(pair[1]);
  std::string request(1, kRequest);
  request += prompt;
  struct iovec iov = {request.data(), request.size()};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  const int sent = theirs.get();
  std::memcpy(CMSG_DATA(c), &sent, sizeof sent);
  ssize_t n;
  do {
    n = ::sendmsg(static_cast<int>(fd), &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(request.size())) return withheld("the worker does not listen");
  // Only the worker holds the other end now: the answer reaches this process alone.
  theirs.reset();
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(mine.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    answer.append(buf, static_cast<std::size_t>(got));
    if (answer.size() > kMaxAnswer) return withheld("the worker's answer is too long");
  }
  if (answer.empty() || (answer[0] != kGiven && answer[0] != kWithheld)) {
    return withheld("the worker gave no answer to this process");
  }
  const bool given = answer[0] == kGiven;
  const std::string_view text = std::string_view(answer).substr(1);
  const Status written = writeAll(given ? STDOUT_FILENO : STDERR_FILENO, text, given ? "standard output" : "standard error");
  ::explicit_bzero(answer.data(), answer.size());
  return given && written ? 0 : 1;
}

}  // namespace kavro::git
