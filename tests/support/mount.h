#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kavro::testing {

// A tmpfs mounted at an existing directory for the life of the object (the
// test's own file system of a chosen size, to fill), unmounted however the
// test ends. Destroy it after the processes that may work in it are gone:
// declared after them, it goes first. Mounting needs root.
class TmpfsMount {
 public:
  // Mounts a tmpfs with `options` (as "size=8m") at `target`; mounted()
  // tells whether that worked and error() why not.
  TmpfsMount(std::string target, const std::string& options);
  // Unmounts as unmount() does; when the file system is still busy then, it
  // is detached (a lazy unmount, so that the directory can be removed) and the
  // test fails, naming what held it.
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  // Why the mount failed: "mount tmpfs at <target>: <reason>"; empty when mounted.
  const std::string& error() const { return error_; }
  const std::string& target() const { return target_; }

  // Changes the options of the mounted file system (as "size=256m"); its
  // files stay. Empty on success, else why not.
  [[nodiscard]] std::string remount(const std::string& options);
  // Unmounts now, trying again while the file system is busy (a process that
  // is being killed still holds it) for at most `patience`. Empty on success
  // (or when nothing is mounted), else why not, with the processes that hold
  // it; it then stays mounted.
  [[nodiscard]] std::string unmount(std::chrono::milliseconds patience = std::chrono::seconds(5));

 private:
  std::string target_;
  bool mounted_ = false;
  std::string error_;
};

// The processes that hold something below `dir` (their working or root
// directory, an open file, a mapped one), as "<pid> (<name>) <what>" lines;
// empty when none does.
std::string holdersOf(const std::string& dir);

// The mount points at or below `dir`, deepest first, from /proc/self/mountinfo.
std::vector<std::string> mountsBelow(const std::string& dir);

}  // namespace kavro::testing
