/*
 * Turns a desired commit into an object id and finds out what the checkout's objects hold for it.
 * The id is normalised first, because the presence check compares it exactly with what git prints.
 * Presence is asked before completeness, and an object's type is looked up only to word a refusal.
 * These git commands run with on-demand fetching off, so an absent object shows as absent.
 */
#include "checkout/objects.h"

#include <algorithm>
#include <filesystem>

#include "base/path.h"
#include "base/text.h"
#include "checkout/internal.h"

namespace kavro::checkout {

using git::runGit;
using git::RunOptions;

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Result<std::string> commitId(const std::string& desired) {
  std::string id = trim(desired);
  const bool full = (id.size() == 40 || id.size() == 64) && std::all_of(id.begin(), id.end(), isHex);
  if (!full) {
    return fail(Error(ErrorKind::InvalidArgument, "desired commit " + quote(desired) +
                                                      " is not a full commit id (40 or 64 hexadecimal digits)"));
  }
  // git prints ids in lower case and `hasCommit` compares byte for byte, so an id left in capitals
  // would not match.
  std::transform(id.begin(), id.end(), id.begin(), lower);
  return id;
}

bool sameCommit(const std::string& a, const std::string& b) {
  return !a.empty() && a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Only the length of `id` counts: 64 digits choose the SHA-256 tree, any other length the SHA-1
// one.
std::string emptyTree(const std::string& id) {
  return id.size() == 64 ? "6ef19b41225c5369f1c104d45d8d85efa9b057b53b14b4b9b939dd74decc5321"
                         : "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
}

bool partialClone(const CheckoutDir& co) {
  std::error_code err;
  for (std::filesystem::directory_iterator it(joinPath({co.gitDir(), "objects", "pack"}), err), end;
       !err && it != end; it.increment(err)) {
    if (it->path().extension() == ".promisor") return true;
  }
  return false;
}

RunOptions readingObjects(const CheckoutDir& co, RunOptions options) {
  if (partialClone(co)) {
    // Replaces any remote and config the caller had set; outside a partial clone both pass through
    // unchanged.
    options.remote = co.remoteURL();
    options.config = kNoHousekeeping;
  }
  return options;
}

Result<std::string> objectType(const CancelToken& ctx, const CheckoutDir& co, const std::string& id) {
  return runGit(ctx, co.dir(), {"cat-file", "-t", id}, {.stdoutOnly = true, .env = kNoFetchOnDemand});
}

// `--ignore-missing` turns an unknown id into empty output, hence false and not an error.
// `^{commit}` peels a tag to its commit, whose id differs from `id`, so a tag gives false too.
Result<bool> hasCommit(const CancelToken& ctx, const CheckoutDir& co, const std::string& id) {
  KAVRO_TRY_ASSIGN(
      const std::string listed,
      runGit(ctx, co.dir(),
             {"rev-list", "-n1", "--no-walk", "--ignore-missing", "--end-of-options", id + "^{commit}", "--"},
             {.stdoutOnly = true, .env = kNoFetchOnDemand}));
  return listed == id;
}

Result<bool> wholeCommit(const CancelToken& ctx, const CheckoutDir& co, const std::string& id) {
  // The first `--not` excludes what the refs reach; the second switches back, so that `id` itself
  // is walked.
  auto walked = runGit(ctx, co.dir(),
                       {"rev-list", "--objects", "--quiet", "--missing=allow-promisor", "--not", "--all", "--not",
                        "--end-of-options", id, "--"},
                       {.stdoutOnly = true, .env = kNoFetchOnDemand});
  if (walked) return true;
  if (abandoned(walked.error())) return fail(walked.error());
  // Any failure but an abandoned run counts as incomplete.
  return false;
}

Result<bool> holdsCommit(const CancelToken& ctx, const CheckoutDir& co, const std::string& id) {
  auto there = hasCommit(ctx, co, id);
  if (!there || !*there) return there;
  return wholeCommit(ctx, co, id);
}

Status requireCommit(const CancelToken& ctx, const CheckoutDir& co, const std::string& id) {
  KAVRO_TRY_ASSIGN(const bool there, hasCommit(ctx, co, id));
  if (there) return ok();
  auto type = objectType(ctx, co, id);
  if (!type) {
    if (abandoned(type.error())) return fail(type.error());
    return fail(Error::wrap(ErrorKind::NotFound,
                            "commit " + id + " is not in the repository after the fetch from origin", type.error()));
  }
  // `hasCommit` saw no commit with exactly this id, yet git resolves it to one: 40 digits that
  // begin a 64-digit id, say.
  if (*type == "commit") {
    return fail(Error(ErrorKind::InvalidArgument,
                      "desired commit " + id + " is an abbreviation in this repository, not a full commit id"));
  }
  return fail(Error(ErrorKind::InvalidArgument, id + " names a " + *type + ", not a commit"));
}

}  // namespace kavro::checkout
