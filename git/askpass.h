#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "git/token.h"

namespace kavro::git {

// git's askpass is the worker's own program, started by git with a prompt as
// its only argument and this variable naming the descriptor it asks through
// (see `askpassMain`). Nothing of the token is on disk, in an environment or
// on a command line: the askpass asks the worker, which answers over a
// socket that only the askpass holds.
inline constexpr const char* kAskpassFdVariable = "KAVRO_GIT_ASKPASS_FD";
// The descriptor git inherits, and hands on to its helpers and to the askpass.
inline constexpr int kAskpassFd = 3;

// The worker's own program, resolved once at start from /proc/self/exe;
// `askpassProgram` fails, saying why, when it could not be resolved (no
// /proc, a program file removed or replaced since the start). A program
// that runs git commands with the token and is not the worker (a test) names
// the worker's program itself.
void resolveAskpassProgram(const char* self = "/proc/self/exe");
void setAskpassProgram(std::string path);
Result<std::string> askpassProgram();

// The askpass's whole work, in the program git started as its askpass:
// sends the prompt `argv[1]` to the worker through the descriptor `fdText`
// names, with a socket of its own for the answer, and writes the answer on
// standard output (exit status 0) or why it was withheld on standard error
// (exit status 1).
int askpassMain(const char* fdText, int argc, char** argv) noexcept;

// What the worker answers to one prompt: git's "Username for '<url>': " with
// `user`, "Password for '<url>': " with `token`, when <url> is HTTPS and its
// host one of `hosts`; any other prompt with an empty line. For any other
// URL the answer is withheld, and `text` says why.
struct AskpassReply {
  bool given = true;
  std::string text;  // the line to print (with its line feed), or why it was withheld
};
AskpassReply askpassReply(std::string_view prompt, const TokenHosts& hosts, std::string_view user,
                          std::string_view token);

// The user name the askpass gives: KAVRO_GITEA_USER (trimmed) when it is not
// blank, else the worker's KAVRO_GIT_USERNAME when it is not empty, else "ostrel".
std::string askpassUser();

// The worker's side of the askpass for one git command: a socket pair whose
// one end git inherits as `kAskpassFd`; the worker serves the other while git
// runs. A request is the prompt with one end of a socket pair that the
// asking process made itself, so that the kernel names that process as the
// end's peer: only a process of the command's own process group, of the
// worker's user, gets an answer, and only on that socket. A socket cannot be
// opened through /proc by anyone, and no path leads to it.
class AskpassServer {
 public:
  static Result<AskpassServer> open(std::string token, TokenHosts hosts, std::string user);

  AskpassServer() = default;
  AskpassServer(AskpassServer&&) noexcept = default;
  AskpassServer& operator=(AskpassServer&&) noexcept = default;
  AskpassServer(const AskpassServer&) = delete;
  AskpassServer& operator=(const AskpassServer&) = delete;
  ~AskpassServer();

  // The worker's end, to poll for requests; -1 when there is no askpass.
  int fd() const { return mine_.get(); }
  // The end git inherits; -1 once git has started with it.
  int gitEnd() const { return theirs_.get(); }
  // git has started (or failed to): the worker keeps no copy of git's end, so
  // the worker's end reads as closed once every holder of git's end has ended.
  void gitStarted() { theirs_.reset(); }

  // Answers every request waiting now, from processes of group `group`;
  // never blocks. Returns false once no process holds git's end any more.
  bool serve(pid_t group) noexcept;

 private:
  UniqueFd mine_;
  UniqueFd theirs_;
  std::string token_;
  TokenHosts hosts_;
  std::string user_;
};

}  // namespace kavro::git
