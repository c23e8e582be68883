#pragma once

#include <cstdio>
#include <string>

namespace kavro::testing {

// A fresh directory under TMPDIR (or /tmp), removed with its contents when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value nullptr: unset
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

// Runs a shell command line and returns its standard output; fails the test on a non-zero exit.
std::string sh(const std::string& command);

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

// Replaces a file whole, by renaming a finished copy over it, so that a
// process reading it at any moment sees the old text or the new one.
void writeFileAtomically(const std::string& path, const std::string& text);

// Everything written so far to a stream the test opened for reading back (a tmpfile()).
std::string readStream(std::FILE* f);

}  // namespace kavro::testing
