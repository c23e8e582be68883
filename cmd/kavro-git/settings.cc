#include "cmd/kavro-git/settings.h"

#include <unistd.h>

#include <chrono>
#include <variant>

#include "base/path.h"
#include "base/text.h"
#include "base/version.h"
#include "control/worker_api.h"

namespace kavro::cmd {

const char* const kDefaultServerURL = KAVRO_DEFAULT_SERVER;

namespace {

// The setting an option sets, which also says how its value is read: as
// text, as a duration, or as a switch (alone it means true).
using TextSetting = std::string Config::*;
using DurationSetting = std::chrono::nanoseconds Config::*;
using SwitchSetting = bool Config::*;

struct FlagDef {
  const char* name;
  std::variant<TextSetting, DurationSetting, SwitchSetting> setting;
  const char* help;
  // False keeps a value taken from the environment, here the API key, out of the usage text.
  bool showDefault;
};

// The options in the byte order of their names, which is the listing's order.
const FlagDef kFlags[] = {
    {"api-key", &Config::apiKey, "Varnock API key", false},
    {"once", &Config::once, "sync once and exit", true},
    {"poll-interval", &Config::pollInterval, "desired-revision polling interval", true},
    {"profile-id", &Config::profileID, "KAVRO worker profile id", true},
    {"project-id", &Config::projectID, "KAVRO project id", true},
    {"repo-dir", &Config::repoDir, "project checkout directory", true},
    {"server", &Config::serverURL, "Varnock server URL", true},
    {"worker-id", &Config::workerID, "stable worker id", true},
};

const FlagDef* findFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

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

// Accepts just these spellings: "-once=yes" and "-once=" are both parse errors.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

// Sets `f`'s setting in `cfg` from `value`; the message when the value is
// not one of the option's kind.
std::optional<std::string> setFlag(Config& cfg, const FlagDef& f, const std::string& value) {
  if (const auto* text = std::get_if<TextSetting>(&f.setting)) {
    cfg.*(*text) = value;
  } else if (const auto* duration = std::get_if<DurationSetting>(&f.setting)) {
    const auto d = parseDuration(value);
    if (!d) return "invalid value " + quote(value) + " for flag -" + f.name + ": parse error";
    cfg.*(*duration) = *d;
  } else {
    const auto b = parseBool(value);
    if (!b) return "invalid boolean value " + quote(value) + " for -" + f.name + ": parse error";
    cfg.*std::get<SwitchSetting>(f.setting) = *b;
  }
  return std::nullopt;
}

// The option's line of the listing: its name with the kind of value it takes.
std::string optionLine(const FlagDef& f) {
  const std::string name = std::string("  -") + f.name;
  if (std::holds_alternative<TextSetting>(f.setting)) return name + " string";
  if (std::holds_alternative<DurationSetting>(f.setting)) return name + " duration";
  return name;
}

// " (default ...)" after the help, for a default that is not the zero value.
std::string shownDefault(const FlagDef& f, const Config& d) {
  if (const auto* text = std::get_if<TextSetting>(&f.setting)) {
    const std::string& value = d.*(*text);
    return value.empty() ? "" : " (default " + quote(value) + ")";
  }
  if (const auto* duration = std::get_if<DurationSetting>(&f.setting)) {
    const std::chrono::nanoseconds value = d.*(*duration);
    return value.count() == 0 ? "" : " (default " + formatDuration(value) + ")";
  }
  return d.*std::get<SwitchSetting>(f.setting) ? " (default true)" : "";
}

std::string listing(std::string_view argv0, const Config& d) {
  std::string out = "Usage of " + std::string(argv0) + ":\n";
  for (const auto& f : kFlags) {
    out += optionLine(f) + "\n    \t" + f.help;
    if (f.showDefault) out += shownDefault(f, d);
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
  const Config shown = cfg;
  auto bad = [&](const std::string& message) {
    return FlagOutcome{std::nullopt, 2, message + "\n" + listing(argv0, shown)};
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The options end at the first argument that is none, and at "--", which is dropped.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const FlagDef* def = findFlag(name);
    if (def == nullptr) {
      if (name == "help" || name == "h") return FlagOutcome{std::nullopt, 0, listing(argv0, shown)};
      return bad("flag provided but not defined: -" + name);
    }
    // A switch alone is set; any other option without "=" takes the next argument.
    if (!value && std::holds_alternative<SwitchSetting>(def->setting)) value = "true";
    if (!value) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (auto problem = setFlag(cfg, *def, *value)) return bad(*problem);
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
