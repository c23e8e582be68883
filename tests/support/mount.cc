/*
 * Mounts a tmpfs for a test and reads from /proc what is mounted or in use below a directory. The
 * mount object keeps in one flag whether it still has something to unmount, and reports errors as
 * text rather than by throwing. Unmounting retries while the file system is busy and, on giving
 * up, looks up the processes that hold it; the destructor then detaches it and fails the test.
 */
#include "tests/support/mount.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace kavro::testing {
namespace {

namespace fs = std::filesystem;

// Compares text only and resolves no links. The check for '/' keeps siblings out: "/t/ab" is not
// below "/t/a", while "/t/a/b" is. `dir` must come without a trailing slash, or paths inside it
// would not match.
bool below(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// A mount point as /proc/self/mountinfo writes it: space, tab, line feed and
// backslash as octal escapes.
std::string unescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // "\040" is octal for 32, a space. The digits are skipped by i += 3 and the backslash by the
    // loop's own step.
    if (field[i] == '\\' && i + 3 < field.size() && std::isdigit(static_cast<unsigned char>(field[i + 1]))) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

// Lines are split at spaces first and unescaped afterwards, since an escaped space belongs to the
// path. Length serves as depth: a mount point inside another has the longer path.
std::vector<std::string> mountsBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point && below(unescape(point), dir)) {
      out.push_back(unescape(point));
    }
  }
  // Deepest first, so that each can be unmounted in turn; a path mounted
  // twice is named twice.
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

// Processes may vanish during the walk, and links may be unreadable: read_symlink then gives an
// empty path, which does not match, and the walk goes on. A line reads like "412 (git) cwd fd 3
// /t/a/pack".
std::string holdersOf(const std::string& dir) {
  std::string out;
  std::error_code err;
  for (auto it = fs::directory_iterator("/proc", err); !err && it != fs::directory_iterator(); it.increment(err)) {
    const std::string pid = it->path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string what;
    for (const char* link : {"cwd", "root", "exe"}) {
      std::error_code linkErr;
      if (below(fs::read_symlink(it->path() / link, linkErr).string(), dir)) what += std::string(" ") + link;
    }
    std::error_code fdErr;
    for (auto fd = fs::directory_iterator(it->path() / "fd", fdErr); !fdErr && fd != fs::directory_iterator();
         fd.increment(fdErr)) {
      std::error_code linkErr;
      // A pipe or socket reads as "pipe:[...]" or "socket:[...]" and so does not match a
      // directory.
      const std::string target = fs::read_symlink(fd->path(), linkErr).string();
      if (below(target, dir)) what += " fd " + fd->path().filename().string() + " " + target;
    }
    if (what.empty()) continue;
    std::string name = readFile(it->path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out += pid + " (" + name + ")" + what + "\n";
  }
  return out;
}

TmpfsMount::TmpfsMount(std::string target, const std::string& options) : target_(std::move(target)) {
  if (::mount("kavro-test", target_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    error_ = "mount tmpfs at " + target_ + ": " + std::strerror(errno);
  }
}

TmpfsMount::~TmpfsMount() {
  if (!mounted_) return;
  // Tries for the default patience of five seconds before anything is forced.
  const std::string failed = unmount();
  if (!mounted_) return;
  // Still busy: detached, it stays only for the processes that hold it and
  // no longer stands in the way of removing the directory.
  if (::umount2(target_.c_str(), MNT_DETACH) == 0) mounted_ = false;
  ADD_FAILURE() << failed << (mounted_ ? "" : "\n(detached lazily)");
}

std::string TmpfsMount::remount(const std::string& options) {
  if (!mounted_) return "remount " + target_ + ": not mounted";
  // With MS_REMOUNT the kernel ignores source and type, hence the null pointers.
  if (::mount(nullptr, target_.c_str(), nullptr, MS_REMOUNT, options.c_str()) != 0) {
    return "remount " + target_ + " with " + options + ": " + std::strerror(errno);
  }
  return "";
}

// The deadline is checked after an attempt, so a patience of 0 still tries once.
std::string TmpfsMount::unmount(std::chrono::milliseconds patience) {
  if (!mounted_) return "";
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::umount2(target_.c_str(), 0) == 0) {
      mounted_ = false;
      return "";
    }
    // Kept at once, because later calls may change errno.
    const int err = errno;
    if (err == EINVAL) {
      // No longer a mount point: someone else unmounted it.
      mounted_ = false;
      return "";
    }
    // Only a busy file system can become free by waiting; any other error is returned straight
    // away.
    if (err != EBUSY || std::chrono::steady_clock::now() >= deadline) {
      const std::string held = err == EBUSY ? holdersOf(target_) : "";
      return "umount " + target_ + ": " + std::strerror(err) + (held.empty() ? "" : ", held by:\n" + held);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kavro::testing
