#include "gitops/git_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/fd.h"
#include "base/path.h"
#include "base/text.h"

namespace kavro::gitops {
namespace {

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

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

std::vector<std::string> gitEnvironment(const std::vector<std::string>& base, const std::string& askpass,
                                        const std::string& cwd) {
  // Neither the service's key nor the service manager's notification socket
  // and watchdog belong to git: a child must not speak for the worker. The
  // variables that point git at another repository, index or object store
  // would make it work on something other than the checkout. LANGUAGE would
  // translate git's messages even in the C locale's place.
  static const std::set<std::string> kDropped = {
      "KAVRO_API_KEY", "ZORVEL_TOKEN",   "NOTIFY_SOCKET",  "WATCHDOG_USEC",        "WATCHDOG_PID",   "GIT_DIR",
      "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY", "LANGUAGE"};
  std::vector<std::string> env;
  std::string ceilings;
  for (const auto& e : base) {
    const std::string name = nameOf(e);
    if (name == "GIT_CEILING_DIRECTORIES") ceilings = e.substr(e.find('=') + 1);
    if (!kDropped.count(name)) env.push_back(e);
  }
  // git's messages in English whatever the host's locale: what the worker
  // reports, and what it decides, never depends on a translation.
  env.push_back("LC_ALL=C");
  // git looks for the repository in the checkout itself, never above it: an
  // empty checkout inside another repository is no checkout.
  if (!cwd.empty()) {
    std::string dir = cwd;
    if (dir[0] != '/') {
      char here[4096];
      if (::getcwd(here, sizeof here) != nullptr) dir = std::string(here) + "/" + dir;
    }
    const std::string parent = parentDir(dir);
    env.push_back("GIT_CEILING_DIRECTORIES=" + (ceilings.empty() ? parent : ceilings + ":" + parent));
  }
  env.push_back("GIT_TERMINAL_PROMPT=0");
  // Settings in command scope, after any the worker inherited (which stay in force).
  // git's housekeeping after a fetch runs inside the command: a gc that
  // detached itself would outlive it, escape its time limits and its process
  // group, and hold the checkout's lock into the next cycle.
  std::vector<std::pair<std::string, std::string>> settings = {{"gc.autoDetach", "false"},
                                                               {"maintenance.autoDetach", "false"}};
  if (!askpass.empty()) {
    env.push_back("GIT_ASKPASS=" + askpass);
    const std::string user = trim(getenvOr("KAVRO_GITEA_USER"));
    if (!user.empty()) env.push_back("KAVRO_GIT_USERNAME=" + user);
    // A storing credential helper in the host's git configuration would write
    // the token to disk; an empty helper in command scope clears that list.
    settings.emplace_back("credential.helper", "");
  }
  long count = 0;
  for (const auto& e : base) {
    if (nameOf(e) == "GIT_CONFIG_COUNT") {
      char* end = nullptr;
      const std::string value = e.substr(e.find('=') + 1);
      const long n = std::strtol(value.c_str(), &end, 10);
      count = (end && *end == '\0' && n >= 0 && !value.empty()) ? n : 0;
    }
  }
  for (const auto& [key, value] : settings) {
    env.push_back("GIT_CONFIG_KEY_" + std::to_string(count) + "=" + key);
    env.push_back("GIT_CONFIG_VALUE_" + std::to_string(count) + "=" + value);
    ++count;
  }
  env.push_back("GIT_CONFIG_COUNT=" + std::to_string(count));
  return dedupeEnvironment(env);
}


const char kAskpassScript[] =
    "#!/usr/bin/env sh\n"
    "case \"$1\" in\n"
    "  *Username*) printf '%s\\n' \"${KAVRO_GIT_USERNAME:-ostrel}\" ;;\n"
    "  *Password*) printf '%s\\n' \"${KAVRO_GITEA_TOKEN}\" ;;\n"
    "  *) printf '\\n' ;;\n"
    "esac\n";

AskpassScript::AskpassScript(AskpassScript&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), path_(std::exchange(other.path_, {})) {}

AskpassScript& AskpassScript::operator=(AskpassScript&& other) noexcept {
  if (this != &other) {
    cleanup();
    dir_ = std::exchange(other.dir_, {});
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void AskpassScript::cleanup() {
  if (dir_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  dir_.clear();
  path_.clear();
}

Result<AskpassScript> writeAskpass() {
  std::string tmp = getenvOr("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  std::random_device seed;
  std::mt19937 rng(seed());
  AskpassScript script;
  // A name that exists already is never shared: draw another number.
  for (int attempt = 0;; ++attempt) {
    const std::string dir = tmp + "/kavro-git-askpass-" + std::to_string(rng());
    if (::mkdir(dir.c_str(), 0700) == 0) {
      script.dir_ = dir;
      break;
    }
    if (errno != EEXIST || attempt >= 10000) return fail(Error::fromErrno("mkdir " + dir, errno));
  }
  const std::string path = script.dir_ + "/askpass.sh";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700));
  if (!fd.valid()) return fail(Error::fromErrno("open " + path, errno));
  KAVRO_TRY(writeAll(fd.get(), kAskpassScript, path));
  // Close before git may run the script: a file open for writing cannot be executed.
  if (::close(fd.release()) != 0) return fail(Error::fromErrno("close " + path, errno));
  script.path_ = path;
  return script;
}

}  // namespace kavro::gitops
