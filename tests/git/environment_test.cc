#include "git/environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavro::git {
namespace {

// git gets none of the worker's own variables, no askpass descriptor the
// worker inherited, nothing that points it at another repository and no
// translation; a name that only begins like one of them is someone else's.
TEST(GitEnvironment, LeavesOutExactlyTheWorkersOwnAndWhatWouldMisleadGit) {
  const std::vector<std::string> dropped = {
      "KAVRO_API_KEY=k",    "ZORVEL_TOKEN=z",   "KAVRO_GITEA_TOKEN=t", "NOTIFY_SOCKET=/run/n", "WATCHDOG_USEC=1",
      "WATCHDOG_PID=1",     "KAVRO_GIT_ASKPASS_FD=3", "GIT_DIR=/x/.git", "GIT_WORK_TREE=/x", "GIT_INDEX_FILE=/i",
      "GIT_COMMON_DIR=/c",  "GIT_OBJECT_DIRECTORY=/o", "LANGUAGE=de"};
  const std::vector<std::string> kept = {"KAVRO_API_KEYS=a", "WATCHDOG=w", "GIT_DIRS=d", "NOTIFY_SOCKET_X=s",
                                         "LANG=de_DE.UTF-8", "KAVRO_GITEA_USER=u"};
  std::vector<std::string> base = dropped;
  base.insert(base.end(), kept.begin(), kept.end());
  const auto env = gitEnvironment(base, "");
  // What the worker passes on comes first, in its order; git's own settings follow.
  ASSERT_GE(env.size(), kept.size());
  EXPECT_EQ(std::vector<std::string>(env.begin(), env.begin() + static_cast<long>(kept.size())), kept);
  for (const auto& e : env) {
    for (const auto& d : dropped) EXPECT_NE(e, d);
  }
}

}  // namespace
}  // namespace kavro::git
