#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "control/client.h"
#include "control/json_reader.h"

namespace kavro::control {

struct ProjectPayload {
  std::string ID;
  std::string Name;
  std::string Path;
  std::string GitURL;  // third choice for the repository URL
  // "config_json" and "worker_profiles" must be objects or null; their contents are not kept.
};

struct DeploymentPayload {
  std::string ProjectID;
  std::string GitRef;
  std::string GitSHA;  // the desired commit; blank means nothing to deploy
  std::string GitURL;  // second choice for the repository URL
  std::string Source;
  std::string UpdatedAt;
};

// The desired state of the project, as the service sends it.
struct DesiredResp {
  bool OK = false;
  ProjectPayload Project;
  std::optional<DeploymentPayload> Deployment;
};

// The sync status words, as sent in "sync_status".
namespace status {
inline constexpr const char kStarting[] = "starting";
inline constexpr const char kIdle[] = "idle";
inline constexpr const char kSyncing[] = "syncing";
inline constexpr const char kSynced[] = "synced";
inline constexpr const char kFailed[] = "failed";
}  // namespace status

// The fields of the desired-state reply, as the reader fills them into `r`.
JsonFields desiredFields(DesiredResp& r);

// Path-segment escaping for the worker id: unreserved bytes and
// "$&+:=@" stay, space becomes %20, every other byte %XX.
std::string escapePathSegment(std::string_view s);

// Query-component escaping for the project id: unreserved bytes stay, space
// becomes "+", every other byte %XX.
std::string escapeQueryComponent(std::string_view s);

// The machine's host name, or empty text when it cannot be read.
std::string hostName();

// The machine's architecture as the worker announces it ("amd64", "arm64",
// ...; "unknown" for one it has no name for).
const char* architecture();

// Announces worker `workerID` of project `projectID`, with worker profile
// `profileID`, and its capabilities; "starting" at start.
Status registerWorker(const CancelToken& ctx, const Client& client, const std::string& workerID,
                      const std::string& projectID, const std::string& profileID, const std::string& status,
                      const std::string& current, const std::string& errMsg);

// Fetches the desired deployment of project `projectID` for worker `workerID`.
Result<DesiredResp> getDesired(const CancelToken& ctx, const Client& client, const std::string& workerID,
                               const std::string& projectID);

// Sends one sync status report for this worker.
Status report(const CancelToken& ctx, const Client& client, const std::string& workerID, const std::string& current,
              const std::string& desired, const std::string& status, const std::string& errMsg);

}  // namespace kavro::control
