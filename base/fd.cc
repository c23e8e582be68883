#include "base/fd.h"

#include <cerrno>

namespace kavro {

Status writeAll(int fd, std::string_view data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno("write " + path, errno));
    // Nothing taken of a write that asked for something: no room for it.
    if (n == 0) return fail(Error::fromErrno("write " + path, ENOSPC));
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

}  // namespace kavro
