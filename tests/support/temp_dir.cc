/*
 * Gives tests scratch directories, environment changes that undo themselves, shell commands and
 * file reads and writes. Failures of set-up, of commands and of writes are reported through gtest
 * without throwing, so the calling test runs on. The two classes do their work in the constructor
 * and undo it in the destructor, so objects on the same variable must end in reverse order of
 * creation.
 */
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/mount.h"

namespace kavro::testing {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, or the directory would land in the root.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavro-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = tmpl;
}

TempDir::~TempDir() {
  // A file system a test left mounted here would be emptied by the removal
  // and then stand in its way: it is detached first, and the test that left
  // it fails.
  for (const std::string& point : mountsBelow(path_)) {
    const std::string held = holdersOf(point);
    const bool detached = ::umount2(point.c_str(), MNT_DETACH) == 0;
    ADD_FAILURE() << point << " was left mounted; " << (detached ? "detached" : "could not be detached")
                  << (held.empty() ? "" : ", held by:\n" + held);
  }
  std::error_code ignored;
  // Make read-only leftovers removable first.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  // A process that is being killed may still add a file while the tree goes.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::error_code err;
    // With an error code a failure doesn't throw out of the destructor; five tries, 100 ms apart,
    // end in a warning and not a failed test.
    std::filesystem::remove_all(path_, err);
    if (!err) return;
    if (attempt == 4) std::fprintf(stderr, "warning: %s is left: %s\n", path_.c_str(), err.message().c_str());
    ::usleep(100000);
  }
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  // Tells a variable that was unset from one set to "", which old_ alone can't.
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string sh(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "popen failed: " << command;
    return out;
  }
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int status = ::pclose(p);
  // This is a wait status, not an exit code: "exit 1" shows as 256.
  EXPECT_EQ(status, 0) << "command failed: " << command << "\n" << out;
  return out;
}

std::string readStream(std::FILE* f) {
  std::fflush(f);
  // Reading to the end leaves the position there, so later writes append.
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFileAtomically(const std::string& path, const std::string& text) {
  // A sibling of the target, since rename can't cross file systems.
  const std::string next = path + ".next";
  {
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    out << text;
    // Pushes buffered text out, so that a full disk shows in good() before the rename.
    out.flush();
    EXPECT_TRUE(out.good()) << "cannot write " << next;
  }
  std::error_code ec;
  std::filesystem::rename(next, path, ec);
  EXPECT_FALSE(ec) << "cannot rename " << next << ": " << ec.message();
}

}  // namespace kavro::testing
