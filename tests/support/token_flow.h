// The token flow against real smart-HTTP servers with Basic auth: what the
// tests of git's askpass, and of the checkout that runs git with it, share.
// Each works under a root directory of its own: HOME in <root>/home, TMPDIR in
// <root>/tmp, the checkouts under <root>/checkouts, and a git in <root>/bin
// that the test puts first on PATH.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "tests/support/git_fixture.h"
#include "tests/support/temp_dir.h"

namespace kavro::testing {

// A storing credential helper in HOME's git configuration (one on the host
// would write whatever git was told), and a git in <root>/bin that logs
// every command line to <root>/git-commands.log, to show the token is on none
// of them.
inline void prepareTokenFlow(const std::string& root) {
  namespace fs = std::filesystem;
  std::ofstream(root + "/home/.gitconfig") << "[credential]\n\thelper = store\n";
  fs::create_directories(root + "/bin");
  std::ofstream(root + "/bin/git") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << (root + "/git-commands.log")
                                   << "\nexec /usr/bin/git \"$@\"\n";
  fs::permissions(root + "/bin/git", fs::perms::owner_all);
}

// No file under the checkouts or HOME holds the token, nor does any command line, and
// no askpass directory is left in TMPDIR (the test server's own files live there too).
inline void expectTokenNowhere(const std::string& root, const std::string& token) {
  namespace fs = std::filesystem;
  for (const std::string& dir : {root + "/home", root + "/checkouts"}) {
    if (!fs::exists(dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      EXPECT_EQ(readFile(e.path()).find(token), std::string::npos) << e.path();
    }
  }
  EXPECT_EQ(readFile(root + "/git-commands.log").find(token), std::string::npos);
  for (const auto& e : fs::directory_iterator(root + "/tmp")) {
    EXPECT_NE(e.path().filename().string().rfind("kavro-git-askpass-", 0), 0u) << e.path();
  }
}

// True when the server's log shows the token, in the clear or in a Basic
// Authorization header of any user's.
inline bool receivedToken(const GitHttpServer& server, const std::string& token) {
  const std::string log = server.accessLog();
  for (const char* user : {"ostrel", "deploy"}) {
    std::string basic = sh(std::string("printf '%s' '") + user + ":" + token + "' | base64 -w0");
    while (!basic.empty() && basic.back() == '\n') basic.pop_back();
    if (log.find(basic) != std::string::npos) return true;
  }
  return log.find(token) != std::string::npos;
}

// One file with the certificates of `servers`, for GIT_SSL_CAINFO.
inline std::string caBundle(const std::string& root, std::initializer_list<const GitHttpServer*> servers) {
  std::string all;
  for (const auto* s : servers) all += readFile(s->caFile());
  std::ofstream(root + "/ca-bundle.pem") << all;
  return root + "/ca-bundle.pem";
}

}  // namespace kavro::testing
