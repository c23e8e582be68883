#include "checkout/remote.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/observe.h"
#include "base/path.h"
#include "base/text.h"
#include "checkout/internal.h"
#include "checkout/objects.h"
#include "git/remote_url.h"
#include "git/runner.h"
#include "git/token.h"

namespace kavro::checkout {

using git::gitCloneURL;
using git::runGit;

namespace {

// Values from the service or the environment reach git as arguments; one that
// begins with "-" would be read as an option, so it is refused instead.
Status refuseOption(const char* what, const std::string& value) {
  if (!value.empty() && value[0] == '-') {
    return fail(Error(ErrorKind::InvalidArgument,
                      std::string("refusing ") + what + " " + quote(redactURLUserinfo(value)) +
                          ": it begins with \"-\" and git would read it as an option"));
  }
  return ok();
}

// One fetch from "origin" as its own recorded step: one cut short stays
// unfinished, for the next cycle to clean up after.
Result<std::string> fetchStep(const CancelToken& ctx, CheckoutDir& co, const std::vector<std::string>& args) {
  KAVRO_TRY_ASSIGN(auto step, co.begin(Work::Update));
  // A fetch that fails by itself removes its lock files.
  return step.finish(runGit(ctx, co.dir(), args, {.remote = co.remoteURL(), .config = kNoHousekeeping}), true);
}

}  // namespace

Result<FetchShape> fetchShapeFromEnvironment() {
  FetchShape shape;
  const std::string depth = trim(getenvOr("KAVRO_GIT_DEPTH"));
  if (!depth.empty()) {
    // git takes at most a 32-bit signed depth.
    const bool digits = depth.size() <= 10 && std::all_of(depth.begin(), depth.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    const long long n = digits ? std::stoll(depth) : 0;
    if (n < 1 || n > 2147483647) {
      return fail(Error(ErrorKind::InvalidArgument, "invalid value " + quote(depth) +
                                                        " for KAVRO_GIT_DEPTH: not a whole number of at least 1"));
    }
    shape.depth = static_cast<int>(n);
  }
  shape.filter = trim(getenvOr("KAVRO_GIT_FILTER"));
  return shape;
}

Status ensureRepo(const CancelToken& ctx, CheckoutDir& co, const std::string& repoURL, const FetchShape& shape,
                  const std::string& id) {
  const std::string url = gitCloneURL(repoURL);
  KAVRO_TRY(refuseOption("repository URL", url));
  co.setRemoteURL(url);
  const std::string& repoDir = co.dir();
  struct stat st;
  if (::stat(joinPath({repoDir, ".git"}).c_str(), &st) == 0) {
    // Every URL "origin" has, as a fetch sees them: one that is this URL
    // already needs no write, and no fetch unless the commit is missing.
    auto urls = runGit(ctx, repoDir, {"config", "--get-all", "remote.origin.url"}, {.stdoutOnly = true});
    if (urls && *urls == url) return ok();
    if (!urls && abandoned(urls.error())) return fail(urls.error());
    KAVRO_TRY_ASSIGN(auto step, co.begin(Work::Update));
    // A set-url that fails by itself removes its lock file.
    KAVRO_TRY(step.finish(runGit(ctx, repoDir, {"remote", "set-url", "origin", url}), true));
    // The commit may be there already, from the old URL; the new one is
    // fetched from all the same.
    co.setNewRemote(true);
    return ok();
  }
  KAVRO_TRY(mkdirAll(repoDir, 0755));
  const std::string cloneDir = co.cloneDir();
  // A clone directory with no ".git" beside it is the worker's own, left by a
  // clone whose record is gone: it is made again.
  std::error_code err;
  std::filesystem::remove_all(cloneDir, err);
  if (err) return fail(Error::fromErrno("remove " + cloneDir, err.value()));
  const bool empty = std::filesystem::is_empty(repoDir, err);
  if (err) return fail(Error::fromErrno("open " + repoDir, err.value()));
  if (!empty) {
    return fail(Error(ErrorKind::FailedPrecondition, "clone into " + repoDir +
                                                         ": the directory holds other files and no .git; "
                                                         "the worker clones only into an empty directory"));
  }
  KAVRO_TRY_ASSIGN(auto step, co.begin(Work::Clone));
  if (shape.depth > 0) {
    // A clone takes branches, not a commit: the repository is made empty, and
    // the checkout fetches the desired commit itself into it. git fetches
    // only between repositories of one object format, and an empty one keeps
    // the format it was made with: it is the format of the commit's id.
    auto made = runGit(ctx, "", {"init", "--quiet", id.size() == 64 ? "--object-format=sha256" : "--object-format=sha1",
                                 cloneDir});
    if (made) made = runGit(ctx, cloneDir, {"remote", "add", "origin", url});
    // One that failed by itself leaves at most the clone directory, which
    // the next clone makes again.
    if (!made) return step.finish(fail(made.error()), true);
  } else {
    // The clone writes no tree: the first one is written by the checkout of
    // the desired commit, after it has been verified.
    std::vector<std::string> args = {"clone", "--no-checkout"};
    if (!shape.filter.empty()) args.push_back("--filter=" + shape.filter);
    args.insert(args.end(), {url, cloneDir});
    auto out = runGit(ctx, "", args, {.remote = url});
    // git removes what a clone that failed by itself made.
    if (!out) return step.finish(fail(out.error()), true);
    // HEAD names the remote's default branch, whose tree is not written: until
    // the worker's checkout has written one, HEAD names no commit at all.
    if (auto unborn = runGit(ctx, cloneDir, {"update-ref", "-d", "HEAD"}); !unborn) {
      return step.finish(fail(unborn.error()));
    }
  }
  const std::string from = joinPath({cloneDir, ".git"});
  const std::string to = joinPath({repoDir, ".git"});
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return step.finish(fail(Error::fromErrno("rename " + from + " to " + to, errno)));
  }
  ::rmdir(cloneDir.c_str());
  return step.finish(ok());
}

void housekeep(const CancelToken& ctx, CheckoutDir& co) {
  auto step = co.begin(Work::Update);
  if (!step) {
    observe::current().notice("housekeeping", step.error().message());
    return;
  }
  // A run that fails by itself removes its lock files.
  const auto out = step->finish(runGit(ctx, co.dir(), {"maintenance", "run", "--auto"}, {.stallWatch = false}), true);
  if (!out) observe::current().notice("housekeeping", out.error().message());
}

Status fetchCommit(const CancelToken& ctx, CheckoutDir& co, const std::string& id, const FetchShape& shape) {
  std::vector<std::string> filter;
  if (!shape.filter.empty()) {
    filter.push_back("--filter=" + shape.filter);
  } else if (partialClone(co)) {
    filter.push_back("--no-filter");
  }
  auto args = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), filter.begin(), filter.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  if (shape.depth == 0) {
    struct stat st;
    const bool shallow = ::lstat(joinPath({co.gitDir(), "shallow"}).c_str(), &st) == 0;
    KAVRO_TRY(fetchStep(ctx, co, args({"fetch", "--prune"}, shallow ? std::vector<std::string>{"--unshallow", "origin"}
                                                                    : std::vector<std::string>{"origin"})));
    return ok();
  }
  const std::string depth = "--depth=" + std::to_string(shape.depth);
  auto byId = fetchStep(ctx, co, args({"fetch", depth}, {"origin", id}));
  if (byId) return ok();
  if (abandoned(byId.error())) return fail(byId.error());
  KAVRO_TRY(fetchStep(ctx, co, args({"fetch", "--prune", depth}, {"origin"})));
  KAVRO_TRY_ASSIGN(const bool there, holdsCommit(ctx, co, id));
  if (there) return ok();
  return fail(Error::wrap(ErrorKind::NotFound,
                          "commit " + id + " is not in the repository after the fetch from origin: the server "
                          "does not allow fetching this commit by its id (or does not have it), and the commit is "
                          "not within " +
                              std::to_string(shape.depth) + (shape.depth == 1 ? " commit" : " commits") +
                              " of a branch or tag (KAVRO_GIT_DEPTH may be too small): " + byId.error().message(),
                          byId.error()));
}

}  // namespace kavro::checkout
