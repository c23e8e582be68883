/*
 * Treats an environment as a list of "NAME=value" strings: copies the process's own, drops
 * overridden entries and picks names and absolute directories out.
 */
#include "proc/environment.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/text.h"

extern char** environ;

namespace kavro::proc {

// Without a '=', find gives npos and the whole entry is the name.
std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

bool isWorkersOwn(std::string_view name) {
  return std::find(kWorkersOwnVariables.begin(), kWorkersOwnVariables.end(), name) != kWorkersOwnVariables.end();
}

std::vector<std::string> absolutePathDirs(const std::string& value) {
  std::vector<std::string> dirs;
  for (std::string_view dir : split(value, ':')) {
    if (!dir.empty() && dir[0] == '/') dirs.emplace_back(dir);
  }
  return dirs;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  // environ itself can be null, as after clearenv.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> dedupeEnvironment(const std::vector<std::string>& env) {
  std::unordered_map<std::string, std::size_t> last;
  // Later indexes overwrite earlier ones: A=1, B=2, A=3 leaves A at 2 and B at 1, so B=2, A=3 is
  // returned.
  for (std::size_t i = 0; i < env.size(); ++i) last[nameOf(env[i])] = i;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < env.size(); ++i) {
    if (last[nameOf(env[i])] == i) out.push_back(env[i]);
  }
  return out;
}

}  // namespace kavro::proc
