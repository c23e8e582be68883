#include "git/environment.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/fd.h"
#include "base/path.h"
#include "base/text.h"
#include "git/askpass.h"
#include "git/remote_url.h"
#include "git/token.h"
#include "proc/environment.h"

namespace kavro::git {

// `env` with `config` added in command scope after every setting it holds.
std::vector<std::string> withConfig(std::vector<std::string> env,
                                    const std::vector<std::pair<std::string, std::string>>& config) {
  if (config.empty()) return env;
  long count = 0;
  for (const auto& e : env) {
    if (e.rfind("GIT_CONFIG_COUNT=", 0) != 0) continue;
    char* end = nullptr;
    const char* value = e.c_str() + std::strlen("GIT_CONFIG_COUNT=");
    const long n = std::strtol(value, &end, 10);
    count = (*value != '\0' && *end == '\0' && n >= 0) ? n : 0;
  }
  for (const auto& [key, value] : config) {
    env.push_back("GIT_CONFIG_KEY_" + std::to_string(count) + "=" + key);
    env.push_back("GIT_CONFIG_VALUE_" + std::to_string(count) + "=" + value);
    ++count;
  }
  env.push_back("GIT_CONFIG_COUNT=" + std::to_string(count));
  return proc::dedupeEnvironment(env);
}

std::vector<std::string> gitEnvironment(const std::vector<std::string>& base, const std::string& askpass,
                                        const std::string& cwd) {
  // None of the worker's own variables (its secrets: git's askpass asks the
  // worker for the token; the service manager's socket and watchdog: a child
  // must not speak for the worker), nor an askpass descriptor the worker
  // inherited, belongs to git. The variables that point git at another
  // repository, index or object store would make it work on something other
  // than the checkout. LANGUAGE would translate git's messages even in the C
  // locale's place.
  static const std::set<std::string> kDropped = {kAskpassFdVariable,     "GIT_DIR",        "GIT_WORK_TREE",
                                                 "GIT_INDEX_FILE",       "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
                                                 "LANGUAGE"};
  std::vector<std::string> env;
  std::string ceilings;
  bool protocolsGiven = false;
  bool emailGiven = false;
  for (const auto& e : base) {
    const std::string name = proc::nameOf(e);
    if (name == "GIT_CEILING_DIRECTORIES") ceilings = e.substr(e.find('=') + 1);
    if (name == "GIT_ALLOW_PROTOCOL") protocolsGiven = true;
    // git takes an empty EMAIL for none.
    if (name == "EMAIL" && e.size() == std::strlen("EMAIL=")) continue;
    if (name == "EMAIL") emailGiven = true;
    // git runs its askpass, ssh and hooks in the checkout, and so does what
    // they run: an empty or relative PATH entry would find a program there,
    // the repository's own. Only absolute directories are searched; with
    // none left, PATH is unset and git and the C library use the system's.
    if (name == "PATH") {
      const auto dirs = proc::absolutePathDirs(e.substr(e.find('=') + 1));
      if (!dirs.empty()) env.push_back("PATH=" + join(dirs, ":"));
      continue;
    }
    if (!proc::isWorkersOwn(name) && !kDropped.count(name)) env.push_back(e);
  }
  // A repository URL names the transport git runs: "ext::" runs a command,
  // "fd::" speaks over a descriptor, "<name>::" runs a remote helper of that
  // name. Only git's own network and file transports, unless the operator
  // chose the list.
  // With the askpass, only HTTP(S): a transport that runs a command (ssh's
  // core.sshCommand, git's core.gitProxy, a local upload-pack), reached
  // through a setting of the checkout's own configuration (url.<base>.insteadOf),
  // would run it in the command's group, beside the askpass's descriptor.
  if (!protocolsGiven) {
    env.push_back(std::string("GIT_ALLOW_PROTOCOL=") + (askpass.empty() ? kAllowedProtocols : kTokenProtocols));
  }
  // git's messages in English whatever the host's locale: what the worker
  // reports, and what it decides, never depends on a translation.
  env.push_back("LC_ALL=C");
  // git looks for the repository in the checkout itself, never above it: an
  // empty checkout inside another repository is no checkout.
  if (!cwd.empty()) {
    const std::string parent = parentDir(absolutePath(cwd));
    env.push_back("GIT_CEILING_DIRECTORIES=" + (ceilings.empty() ? parent : ceilings + ":" + parent));
  }
  env.push_back("GIT_TERMINAL_PROMPT=0");
  // Every ref a fetch, a clone or a checkout moves gets a reflog entry signed
  // with the committer's address. With none configured, git makes one from
  // the user's and the host's name, and asks the resolver for the host's full
  // name: on a host whose name the resolver does not know at once, git waits
  // out the resolver's timeouts (seconds each) after its data has arrived,
  // moving nothing, and the stall watch would take it for a remote gone quiet.
  // EMAIL is the address git takes when nothing else names one; user.email
  // and GIT_COMMITTER_EMAIL, where the operator set them, still win.
  if (!emailGiven) env.push_back(std::string("EMAIL=") + kReflogEmail);
  // Settings in command scope, after any the worker inherited (which stay in force).
  // git's housekeeping after a fetch runs inside the command: a gc that
  // detached itself would outlive it, escape its time limits and its process
  // group, and hold the checkout's lock into the next cycle.
  std::vector<std::pair<std::string, std::string>> settings = {{"gc.autoDetach", "false"},
                                                               {"maintenance.autoDetach", "false"}};
  if (!askpass.empty()) {
    env.push_back("GIT_ASKPASS=" + askpass);
    env.push_back(std::string(kAskpassFdVariable) + "=" + std::to_string(kAskpassFd));
    // A storing credential helper in the host's git configuration would write
    // the token to disk; an empty helper in command scope clears that list.
    settings.emplace_back("credential.helper", "");
  }
  return withConfig(std::move(env), settings);
}

}  // namespace kavro::git
