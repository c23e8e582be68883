#include "control/worker_api.h"

#include <unistd.h>

#include <climits>
#include <cstring>

#include "base/version.h"

namespace kavro::control {
namespace {

// Bytes outside letters, digits and `keep` become %XX with upper-case digits: '/' is 0x2F and
// gives "%2F". "a b/c" becomes "a%20b%2Fc" as a path segment and "a+b%2Fc" as a query component.
std::string escape(std::string_view s, const char* keep, bool spaceAsPlus) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    // Unsigned, so that a byte of 0x80 or more gives a table index from 0 to 15 below and not a
    // negative one.
    const auto c = static_cast<unsigned char>(ch);
    // strchr also finds the terminating NUL of `keep`, so without the zero test a NUL byte would
    // pass through unescaped.
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       (c != 0 && std::strchr(keep, c) != nullptr);
    if (plain) {
      out += static_cast<char>(c);
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The table holds pointers into `p`, which must stay in place until decoding ends.
JsonFields projectFields(ProjectPayload& p) {
  return {
      JsonField::text_("id", &p.ID),
      JsonField::text_("name", &p.Name),
      JsonField::text_("path", &p.Path),
      JsonField::text_("git_url", &p.GitURL),
      JsonField::ignoredObject_("config_json"),
      JsonField::ignoredObject_("worker_profiles"),
  };
}

JsonFields deploymentFields(DeploymentPayload& d) {
  return {
      JsonField::text_("project_id", &d.ProjectID), JsonField::text_("git_ref", &d.GitRef),
      JsonField::text_("git_sha", &d.GitSHA),       JsonField::text_("git_url", &d.GitURL),
      JsonField::text_("source", &d.Source),        JsonField::text_("updated_at", &d.UpdatedAt),
  };
}

}  // namespace

JsonFields desiredFields(DesiredResp& r) {
  return {
      JsonField::flag_("ok", &r.OK),
      JsonField::record_("project", [&r] { return projectFields(r.Project); }),
      JsonField::record_("deployment",
                         [&r] {
                           // A repeated key fills the same record, as a later value overwrites an earlier one.
                           if (!r.Deployment) r.Deployment.emplace();
                           // Addresses are taken only after the optional holds a value. A missing
                           // or null "deployment" leaves it empty, while {} yields a deployment
                           // with blank fields.
                           return deploymentFields(*r.Deployment);
                         }),
  };
}


// '/' is not kept, so an id containing one still forms a single path segment.
std::string escapePathSegment(std::string_view s) { return escape(s, "-._~$&+:=@", false); }

// '+' is not kept and becomes "%2B", which keeps it distinct from the "+" that stands for a space.
std::string escapeQueryComponent(std::string_view s) { return escape(s, "-._~", true); }

// Chosen at compile time, so it names the architecture the binary was built for.
const char* architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is withheld from the call and stays zero, so the text is terminated even if a
  // long name is cut off.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

Status registerWorker(const CancelToken& ctx, const Client& client, const std::string& workerID,
                      const std::string& projectID, const std::string& profileID, const std::string& status,
                      const std::string& current, const std::string& errMsg) {
  const JsonObject capabilities = {
      {"kind", "project-git"},
      {"version", kVersion},
      {"commit", kCommitHash},
      {"os", "linux"},
      {"arch", architecture()},
      {"hostname", hostName()},
      {"repo_sync", true},
      {"profile_id", profileID},
  };
  const JsonObject message = {
      {"worker_id", workerID},
      {"project_id", projectID},
      {"profile_id", profileID},
      {"pid", static_cast<std::int64_t>(::getpid())},
      {"capabilities", capabilities},
      {"current_git_sha", current},
      {"sync_status", status},
      {"sync_error", errMsg},
  };
  KAVRO_TRY(client.post(ctx, "/api/project-worker/register", message));
  return ok();
}

Result<DesiredResp> getDesired(const CancelToken& ctx, const Client& client, const std::string& workerID,
                               const std::string& projectID) {
  const std::string path = "/api/project-worker/" + escapePathSegment(workerID) +
                           "/desired?project_id=" + escapeQueryComponent(projectID);
  DesiredResp resp;
  KAVRO_TRY(client.get(ctx, path, desiredFields(resp)));
  return resp;
}

Status report(const CancelToken& ctx, const Client& client, const std::string& workerID, const std::string& current,
              const std::string& desired, const std::string& status, const std::string& errMsg) {
  const JsonObject message = {
      {"current_git_sha", current},
      {"desired_git_sha", desired},
      {"sync_status", status},
      {"sync_error", errMsg},
  };
  KAVRO_TRY(client.post(ctx, "/api/project-worker/" + escapePathSegment(workerID) + "/sync", message));
  return ok();
}

}  // namespace kavro::control
