/*
 * Checks gitCloneURL's result as an exact string, first with KAVRO_GITEA_TOKEN set, then with it
 * missing or blank. With a token, the SSH forms it accepts become https URLs without user,
 * password or port, and other input comes back trimmed but otherwise unchanged. Without a token,
 * trimming is the whole effect. The variable has to be in place before the call, since it decides
 * between the two.
 */
#include "gitops/clone_url.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kavro::gitops {
namespace {

using testing::ScopedEnv;

TEST(GitCloneURL, RewritesSSHFormsWhileATokenIsSet) {
  // Blanks around the value do not keep it from counting as a token.
  ScopedEnv token("KAVRO_GITEA_TOKEN", " t0ken ");
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" git@gitea.example:org/repo.git \n", "https://gitea.example/org/repo.git"},
      {"git@HOST:/srv/repo.git", "https://HOST/srv/repo.git"},
      {"git@HOST:///srv/repo.git", "https://HOST/srv/repo.git"},
      {"git@HOST:org/repo.git/", "https://HOST/org/repo.git/"},
      {"git@HOST:22/org/repo", "https://HOST/22/org/repo"},
      {"git@HOST", "git@HOST"},
      {"git@:org/repo", "git@:org/repo"},
      {"git@HOST:", "git@HOST:"},
      {"ssh://git@HOST:22/org/repo.git", "https://HOST/org/repo.git"},
      {"ssh://HOST/org/repo.git///", "https://HOST/org/repo.git"},
      {"ssh://HOST/", "https://HOST"},
      {"ssh://HOST", "ssh://HOST"},
      {"ssh://git@/org/repo", "ssh://git@/org/repo"},
      {"ssh://HOST:abc/org/repo", "ssh://HOST:abc/org/repo"},
      {"ssh://HOST/org/my%20repo.git?x=1#frag", "https://HOST/org/my%20repo.git"},
      {"ssh://HOST/org/%zz", "ssh://HOST/org/%zz"},
      {"ssh://user:pw@HOST:2222/x", "https://HOST/x"},
      {"ssh://[::1]:22/org/repo", "https://[::1]/org/repo"},
      {"ssh://HO ST/x", "ssh://HO ST/x"},
      {"https://gitea.example/org/repo.git", "https://gitea.example/org/repo.git"},
      {"http://h/r", "http://h/r"},
      {"git://h/r", "git://h/r"},
      {"file:///srv/r.git", "file:///srv/r.git"},
      {"/srv/r.git", "/srv/r.git"},
      {"deploy@HOST:org/repo", "deploy@HOST:org/repo"},
      {"GIT@HOST:org/repo", "GIT@HOST:org/repo"},
      {"SSH://HOST/org/repo", "SSH://HOST/org/repo"},
      // What the rewrite must never build: another host, a raw space or line
      // feed, a query or fragment, a broken IPv6 literal, control bytes.
      {"ssh://trusted.example%40evil.example/org/repo.git", "ssh://trusted.example%40evil.example/org/repo.git"},
      {"ssh://h/my%0arepo%3f.git%23x", "https://h/my%0arepo%3f.git%23x"},
      {"ssh://h/a b", "ssh://h/a b"},
      {"git@[::1]:org/repo.git", "https://[::1]/org/repo.git"},
      {"git@[::1]org/repo.git", "git@[::1]org/repo.git"},
      {"git@@:/", "git@@:/"},
      {"git@t:\x0f", "git@t:\x0f"},
      {"git@h:my repo", "git@h:my repo"},
      {"git@h:org/%zz", "git@h:org/%zz"},
      {"git@evil.example#@good.example:x", "git@evil.example#@good.example:x"},
      {"ssh://[fe80::1%25eth0]/x", "ssh://[fe80::1%25eth0]/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(gitCloneURL(c.in), c.want);
  }
}

TEST(GitCloneURL, OnlyTrimsWithoutAToken) {
  // The cast gives the list a single element type, without which it could not be deduced. A value
  // of blanks alone counts as no token.
  for (const char* token : {static_cast<const char*>(nullptr), "", " \t "}) {
    ScopedEnv t("KAVRO_GITEA_TOKEN", token);
    EXPECT_EQ(gitCloneURL(" git@HOST:org/repo.git "), "git@HOST:org/repo.git");
    EXPECT_EQ(gitCloneURL("\tssh://HOST/org/repo.git\n"), "ssh://HOST/org/repo.git");
    // Credentials already in an https URL are kept.
    EXPECT_EQ(gitCloneURL(" https://u:p@h/r "), "https://u:p@h/r");
  }
}

}  // namespace
}  // namespace kavro::gitops
