#include "git/remote_url.h"

#include <gtest/gtest.h>

#include "git/token.h"
#include "tests/support/temp_dir.h"

namespace kavro::git {

namespace {

using testing::ScopedEnv;

TEST(GitCloneURL, RewritesSSHFormsWhileATokenIsSet) {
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
  for (const char* token : {static_cast<const char*>(nullptr), "", " \t "}) {
    ScopedEnv t("KAVRO_GITEA_TOKEN", token);
    EXPECT_EQ(gitCloneURL(" git@HOST:org/repo.git "), "git@HOST:org/repo.git");
    EXPECT_EQ(gitCloneURL("\tssh://HOST/org/repo.git\n"), "ssh://HOST/org/repo.git");
    EXPECT_EQ(gitCloneURL(" https://u:p@h/r "), "https://u:p@h/r");
  }
}

// The host[:port] the token may go to, as git names it in its prompts: the
// rewritten URL's host, whatever user information it carries, always with a
// port and in lower case, and nothing for a URL that is not HTTPS or a host
// git and the prompt could read another way.
TEST(HTTPSHostPort, TheHostGitsPromptsName) {
  struct Case {
    const char* url;
    const char* want;  // nullptr: none
  } cases[] = {
      {"https://gitea.example/org/repo.git", "gitea.example:443"},
      {"https://Gitea.EXAMPLE:8443/r", "gitea.example:8443"},
      {"https://gitea.example:443", "gitea.example:443"},
      {"https://deploy@gitea.example/r", "gitea.example:443"},
      {"https://u:p%40ss@gitea.example:3000/r", "gitea.example:3000"},
      {"https://gitea.example?x=1", "gitea.example:443"},
      {"https://gitea.example#frag", "gitea.example:443"},
      {"https://[::1]/r", "[::1]:443"},
      {"https://[FE80::1]:8443/r", "[fe80::1]:8443"},
      {"https://10.0.0.7/r", "10.0.0.7:443"},
      {"http://gitea.example/r", nullptr},
      {"HTTPS://gitea.example/r", nullptr},
      {"ssh://git@gitea.example/r", nullptr},
      {"git@gitea.example:org/r", nullptr},
      {"/srv/r.git", nullptr},
      {"", nullptr},
      {"https:///r", nullptr},
      {"https://gitea.example:/r", nullptr},
      {"https://gitea.example:0443/r", nullptr},
      {"https://gitea.example:65536/r", nullptr},
      {"https://gitea.example:http/r", nullptr},
      {"https://a@good.example@evil.example/r", nullptr},
      {"https://good.example%2Fx@evil.example/r", "evil.example:443"},
      {"https://good.example%2F.evil.example/r", nullptr},
      {"https://[::1/r", nullptr},
      {"https://[::1]x/r", nullptr},
      {"https://::1/r", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = httpsHostPort(c.url);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
}

}  // namespace
}  // namespace kavro::git
