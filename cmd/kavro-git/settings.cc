/*
 * Turns the environment and the command line into a Config, and a Config into a control-service
 * client. parseFlags starts from defaults(), which reads the environment, and writes the options
 * over it, so an option wins over its variable. Its result may still lack required settings:
 * completeConfig has to run next, to refuse those and to derive the worker id and checkout
 * directory, before startupLine and makeClient use the Config. The kFlags table drives both the
 * parsing and the usage listing. Trouble is reported by returning messages and exit statuses, not
 * by exiting.
 */
#include "cmd/kavro-git/settings.h"

#include <unistd.h>

#include <climits>
#include <functional>

#include "base/path.h"
#include "base/text.h"
#include "base/version.h"
#include "control/worker_api.h"

namespace kavro::cmd {

const char* const kDefaultServerURL = KAVRO_DEFAULT_SERVER;

namespace {

// The kind says how parseFlags reads an option's value and where it goes. A Duration is stored in
// pollInterval and a Boolean in once, whatever the option's name, so a second option of either
// kind needs its own choice of field there and in listing.
enum class FlagKind { Text, Duration, Boolean };

struct FlagDef {
  const char* name;
  FlagKind kind;
  const char* help;
  // False keeps a value taken from the environment, here the API key, out of the usage text.
  bool showDefault;
};

// The options in the byte order of their names, which is the listing's order.
const FlagDef kFlags[] = {
    {"api-key", FlagKind::Text, "Varnock API key", false},
    {"once", FlagKind::Boolean, "sync once and exit", true},
    {"poll-interval", FlagKind::Duration, "desired-revision polling interval", true},
    {"profile-id", FlagKind::Text, "KAVRO worker profile id", true},
    {"project-id", FlagKind::Text, "KAVRO project id", true},
    {"repo-dir", FlagKind::Text, "project checkout directory", true},
    {"server", FlagKind::Text, "Varnock server URL", true},
    {"worker-id", FlagKind::Text, "stable worker id", true},
};

Config defaults() {
  Config cfg;
  cfg.serverURL = envDefault("KAVRO_SERVER", kDefaultServerURL);
  cfg.apiKey = firstNonEmpty({getenvOr("KAVRO_API_KEY"), getenvOr("ZORVEL_TOKEN")});
  // The key file is looked for only when neither variable gives a key, so a value wins over a
  // file.
  if (cfg.apiKey.empty()) cfg.apiKeyFile = secretFileFromEnvironment("KAVRO_API_KEY_FILE", "api-key");
  cfg.projectID = getenvOr("WORKER_PROJECT_ID");
  cfg.profileID = getenvOr("WORKER_PROFILE_ID");
  cfg.workerID = getenvOr("WORKER_ID");
  cfg.repoDir = getenvOr("PROJECT_REPO_DIR");
  return cfg;
}

// A secret's value variable and its _FILE form: setting both is refused at start.
struct SecretVariables {
  const char* value;
  const char* file;
};
constexpr SecretVariables kSecretVariables[] = {{"KAVRO_API_KEY", "KAVRO_API_KEY_FILE"},
                                                {"KAVRO_GITEA_TOKEN", "KAVRO_GITEA_TOKEN_FILE"}};

// A template so that listing can read through a const Config while parseFlags writes through a
// mutable one. Both dereference the result unchecked, so each Text entry in kFlags needs a branch
// here.
template <typename C>
auto textField(C& cfg, std::string_view name) -> decltype(&cfg.apiKey) {
  if (name == "api-key") return &cfg.apiKey;
  if (name == "profile-id") return &cfg.profileID;
  if (name == "project-id") return &cfg.projectID;
  if (name == "repo-dir") return &cfg.repoDir;
  if (name == "server") return &cfg.serverURL;
  if (name == "worker-id") return &cfg.workerID;
  return nullptr;
}

// Accepts just these spellings: "-once=yes" and "-once=" are both parse errors.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

std::string listing(std::string_view argv0, const Config& d) {
  std::string out = "Usage of " + std::string(argv0) + ":\n";
  for (const auto& f : kFlags) {
    out += "  -";
    out += f.name;
    if (f.kind == FlagKind::Text) out += " string";
    if (f.kind == FlagKind::Duration) out += " duration";
    out += "\n    \t";
    out += f.help;
    if (f.showDefault) {
      if (f.kind == FlagKind::Text) {
        const std::string value = *textField(d, f.name);
        if (!value.empty()) out += " (default " + quote(value) + ")";
      } else if (f.kind == FlagKind::Duration) {
        if (d.pollInterval.count() != 0) out += " (default " + formatDuration(d.pollInterval) + ")";
      } else if (d.once) {
        out += " (default true)";
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace

std::string usage(std::string_view argv0) { return listing(argv0, defaults()); }

// Hand-written: the worker's option syntax (one or two dashes, "-name value",
// "-name=value", parsing stops at the first non-option) and its exact messages
// are not what getopt_long or an option library produce.
FlagOutcome parseFlags(std::string_view argv0, const std::vector<std::string>& args) {
  Config cfg = defaults();
  // Kept apart from cfg so that an error's listing shows the environment's defaults, not options
  // already parsed from the same command line.
  const Config shown = cfg;
  auto bad = [&](const std::string& message) {
    return FlagOutcome{std::nullopt, 2, message + "\n" + listing(argv0, shown)};
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options and is dropped
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const FlagDef* def = nullptr;
    for (const auto& f : kFlags) {
      if (name == f.name) def = &f;
    }
    if (def == nullptr) {
      if (name == "help" || name == "h") return FlagOutcome{std::nullopt, 0, listing(argv0, shown)};
      return bad("flag provided but not defined: -" + name);
    }
    if (def->kind == FlagKind::Boolean) {
      // A Boolean takes a value only after '='. In "-once false" the option sets true, and
      // "false", being no option, ends the parsing.
      if (!value) {
        cfg.once = true;
        continue;
      }
      const auto b = parseBool(*value);
      if (!b) return bad("invalid boolean value " + quote(*value) + " for -" + name + ": parse error");
      cfg.once = *b;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
      // The next argument is taken even if it starts with a dash: "-server -once" sets the server
      // to "-once".
      value = args[++i];
    }
    if (def->kind == FlagKind::Duration) {
      const auto d = parseDuration(*value);
      if (!d) return bad("invalid value " + quote(*value) + " for flag -" + name + ": parse error");
      cfg.pollInterval = *d;
    } else {
      *textField(cfg, name) = *value;
    }
  }
  return FlagOutcome{cfg, 0, ""};
}

std::string envDefault(const char* key, const std::string& fallback) {
  std::string v = trim(getenvOr(key));
  return v.empty() ? fallback : v;
}

std::string defaultWorkerID(const std::string& projectID, const std::string& profileID) {
  std::string host = control::hostName();
  if (host.empty()) host = "pid-" + std::to_string(::getpid());
  return "kavro-git-" + projectID + "-" + profileID + "-" + host;
}

std::string defaultWorkspace() { return envDefault("WORKSPACE", "/workspace"); }

std::optional<std::string> completeConfig(Config& cfg) {
  for (const auto& v : kSecretVariables) {
    // This looks at the environment alone, so a pair set together is refused even when --api-key
    // supplies the key. A blank variable counts as unset.
    if (!isBlank(getenvOr(v.value)) && !isBlank(getenvOr(v.file))) {
      return std::string(v.value) + " and " + v.file + " are both set; set only one of them";
    }
  }
  if (cfg.apiKey.empty() && cfg.apiKeyFile.path.empty()) return "KAVRO_API_KEY, ZORVEL_TOKEN, or --api-key is required";
  if (cfg.projectID.empty()) return "WORKER_PROJECT_ID or --project-id is required";
  if (cfg.profileID.empty()) return "WORKER_PROFILE_ID or --profile-id is required";
  if (cfg.workerID.empty()) cfg.workerID = defaultWorkerID(cfg.projectID, cfg.profileID);
  if (cfg.repoDir.empty()) cfg.repoDir = joinPath({defaultWorkspace(), "projects", cfg.projectID});
  return std::nullopt;
}

std::string startupLine(const Config& cfg) {
  return std::string("kavro-git ") + kVersion + " (" + kCommitHash + ") worker_id=" + cfg.workerID +
         " project=" + cfg.projectID + " profile=" + cfg.profileID + " repo=" + cfg.repoDir + "\n";
}

control::Client makeClient(const Config& cfg, std::shared_ptr<control::HttpTransport> transport) {
  std::string base = cfg.serverURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A key given as a value wins over a file, as with --api-key while KAVRO_API_KEY_FILE is set.
  Secret key = cfg.apiKey.empty() && !cfg.apiKeyFile.path.empty() ? Secret(cfg.apiKeyFile) : Secret(cfg.apiKey);
  return control::Client(std::move(base), std::move(key), std::move(transport));
}

}  // namespace kavro::cmd
