#include "gitops/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "base/fd.h"
#include "base/text.h"
#include "gitops/askpass.h"

extern char** environ;

namespace kavro::gitops {
namespace {

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Finds `program` in the directories of PATH, as the command is built.
Result<std::string> lookPath(const std::string& program) {
  const std::string path = getenvOr("PATH");
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    const std::string dir = path.substr(i, j - i);
    i = j + 1;
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return fail(Error(ErrorKind::NotFound, "exec: \"" + program + "\": executable file not found in $PATH"));
}

std::string signalName(int sig) {
  std::string name = ::strsignal(sig);
  if (name.size() > 1 && name[0] >= 'A' && name[0] <= 'Z' && !(name[1] >= 'A' && name[1] <= 'Z')) {
    name[0] = static_cast<char>(name[0] - 'A' + 'a');
  }
  return name;
}

// A started child; reaps it when destroyed so no zombie is left on any path.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  void kill() const { ::kill(pid_, SIGKILL); }
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct Outcome {
  std::string output;
  std::optional<Error> failure;  // the underlying error: launcher, exit status or signal
};

Outcome spawnAndWait(const CancelToken& ctx, const std::string& program, const std::string& cwd,
                     const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"", Error::fromErrno("pipe", errno)};
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  FileActions fa;
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa.actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on fds 1 and 2; both ends of the pipe close at exec.
  posix_spawn_file_actions_adddup2(&fa.actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&fa.actions, writeEnd.get(), 2);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("git"));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn reports its failure as its return value, not through errno.
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa.actions, nullptr, argv.data(), envp.data());
  if (rc != 0) {
    struct stat st;
    if (!cwd.empty() && ::stat(cwd.c_str(), &st) != 0) return {"", Error::fromErrno("chdir " + cwd, errno)};
    return {"", Error::fromErrno("fork/exec " + program, rc)};
  }
  Child child(pid);
  writeEnd.reset();

  std::string output;
  bool killed = false;
  char buf[65536];
  for (;;) {
    struct pollfd pfds[2] = {{readEnd.get(), POLLIN, 0}, {ctx.fd(), POLLIN, 0}};
    // After the kill only the pipe is watched, until every writer has closed it.
    if (::poll(pfds, killed ? 1 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!killed && (pfds[1].revents & POLLIN)) {
      child.kill();
      killed = true;
    }
    if (pfds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(buf, static_cast<std::size_t>(n));
    }
  }
  const int status = child.wait();
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (code == 0) return {std::move(output), std::nullopt};
    return {std::move(output), Error(ErrorKind::ExitStatus, "exit status " + std::to_string(code), code)};
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    return {std::move(output), Error(ErrorKind::Signaled, "signal: " + signalName(sig), sig)};
  }
  return {std::move(output), Error(ErrorKind::Internal, "unexpected wait status " + std::to_string(status))};
}

}  // namespace

std::vector<std::string> dedupeEnvironment(const std::vector<std::string>& env) {
  std::unordered_map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < env.size(); ++i) last[nameOf(env[i])] = i;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < env.size(); ++i) {
    if (last[nameOf(env[i])] == i) out.push_back(env[i]);
  }
  return out;
}

std::vector<std::string> gitEnvironment(const std::vector<std::string>& base, const std::string& askpass) {
  std::vector<std::string> env = base;
  env.push_back("GIT_TERMINAL_PROMPT=0");
  if (!askpass.empty()) {
    env.push_back("GIT_ASKPASS=" + askpass);
    const std::string user = trim(getenvOr("KAVRO_GITEA_USER"));
    if (!user.empty()) env.push_back("KAVRO_GIT_USERNAME=" + user);
    // A storing credential helper in the host's git configuration would write
    // the token to disk; an empty helper in command scope clears that list.
    // The entry goes after any the worker inherited, which stay in force.
    long count = 0;
    for (const auto& e : base) {
      if (nameOf(e) == "GIT_CONFIG_COUNT") {
        char* end = nullptr;
        const std::string value = e.substr(e.find('=') + 1);
        const long n = std::strtol(value.c_str(), &end, 10);
        count = (end && *end == '\0' && n >= 0 && !value.empty()) ? n : 0;
      }
    }
    env.push_back("GIT_CONFIG_KEY_" + std::to_string(count) + "=credential.helper");
    env.push_back("GIT_CONFIG_VALUE_" + std::to_string(count) + "=");
    env.push_back("GIT_CONFIG_COUNT=" + std::to_string(count + 1));
  }
  return dedupeEnvironment(env);
}

Result<std::string> runGit(const CancelToken& ctx, const std::string& cwd, const std::vector<std::string>& args) {
  auto program = lookPath("git");
  AskpassScript askpass;
  if (program && !isBlank(getenvOr("KAVRO_GITEA_TOKEN"))) {
    auto written = writeAskpass();
    if (!written) return fail(written.error());
    askpass = std::move(*written);
  }
  std::optional<Error> underlying;
  std::string output;
  if (!program) {
    underlying = program.error();
  } else if (ctx.cancelled()) {
    underlying = canceledError();
  } else {
    Outcome outcome = spawnAndWait(ctx, *program, cwd, args, gitEnvironment(currentEnvironment(), askpass.path()));
    output = trim(outcome.output);
    underlying = std::move(outcome.failure);
  }
  askpass.cleanup();  // git has ended: the script is no longer needed
  if (!underlying) return output;
  if (output.empty()) return fail(std::move(*underlying));
  // A password in a URL, in the arguments or in git's output, never reaches the error text.
  std::string message = "git " + redactURLPasswords(join(args, " ")) + ": " + redactURLPasswords(output) + ": " +
                        underlying->message();
  const ErrorKind kind = underlying->kind();
  return fail(Error::wrap(kind, std::move(message), std::move(*underlying)));
}

}  // namespace kavro::gitops
