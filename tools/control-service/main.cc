// kavro-control-local: a stand-in for the control service on this machine.
// It serves the worker API from a desired state given on the command line or
// in a JSON file, checks the API key, and prints every registration, desired
// state fetch and report it receives, one line each, so a person can watch a
// worker sync.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "base/fd.h"

namespace {

// Goes to stderr with exit code 2 on a bad option, and to stdout with 0 for --help. The defaults
// named here are plain text, so a change to Options or to the parsing in main has to be repeated
// by hand.
const char kUsage[] =
    "usage: kavro-control-local [options]\n"
    "  --listen HOST:PORT   address to listen on (default 127.0.0.1:8480; port 0 picks a free one)\n"
    "  --api-key KEY        the key workers must send (default: KAVRO_API_KEY)\n"
    "  --git-sha SHA        the desired commit (none: no deployment, the worker reports idle)\n"
    "  --git-url URL        the repository URL sent with the deployment\n"
    "  --project-git-url URL  the repository URL sent with the project\n"
    "  --git-ref REF        the git ref sent with the deployment\n"
    "  --state FILE         serve FILE, read afresh for every request, as the desired-state reply\n"
    "  --refuse STATUS      answer reports with this sync_status with 409 (repeatable)\n";

// main fills this in before the server starts. After that the handlers only read it, from several
// server threads, which is why it needs no lock.
struct Options {
  std::string host = "127.0.0.1";
  int port = 8480;
  std::string apiKey;
  std::string gitSHA, gitURL, projectGitURL, gitRef, stateFile;
  std::set<std::string> refuse;
};

// Handlers run on the server's pool threads; without this lock, lines from concurrent requests
// could interleave.
std::mutex printMu;

void print(const std::string& line) {
  std::lock_guard<std::mutex> lock(printMu);
  std::cout << line + "\n" << std::flush;  // one write per line: readers follow the log as it grows
}

// A state file takes precedence over the git options and is sent unparsed, so it can hold
// malformed JSON on purpose. If it yields no content, the reply is an empty body, still with
// status 200.
std::string desiredBody(const Options& o, const std::string& projectID) {
  if (!o.stateFile.empty()) {
    // Four times what the worker takes in a reply: a test can still serve one too large.
    return kavro::readFile(o.stateFile, std::size_t{64} << 20).value_or("");
  }
  nlohmann::json reply = {{"ok", true}, {"project", {{"id", projectID}, {"git_url", o.projectGitURL}}}};
  // The deployment key is present either way: an explicit null says there is nothing to deploy.
  if (o.gitSHA.empty()) {
    reply["deployment"] = nullptr;
  } else {
    reply["deployment"] = {{"project_id", projectID}, {"git_sha", o.gitSHA}, {"git_url", o.gitURL},
                           {"git_ref", o.gitRef},      {"source", "kavro-control-local"}};
  }
  return reply.dump();
}

// The body as one compact line, whatever the worker sent.
std::string oneLine(const std::string& body) {
  // The false argument turns off exceptions, so bad input comes back as a discarded value. Dumping
  // the raw body as a JSON string then escapes its line breaks, and an empty body prints as (not
  // JSON) "".
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  return parsed.is_discarded() ? "(not JSON) " + nlohmann::json(body).dump() : parsed.dump();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Read before the arguments, so --api-key overrides the environment.
  if (const char* key = std::getenv("KAVRO_API_KEY")) o.apiKey = key;
  // Maps each plain text option to the field it sets; a new one needs just an entry here and a
  // usage line.
  const std::map<std::string, std::string*> textOptions = {
      {"--api-key", &o.apiKey}, {"--git-sha", &o.gitSHA}, {"--git-url", &o.gitURL},
      {"--project-git-url", &o.projectGitURL}, {"--git-ref", &o.gitRef}, {"--state", &o.stateFile},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves the loop's own index forward, so the value is not parsed as an option next. Call it
    // once per option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << arg << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--listen") {
      const std::string v = value();
      // Splits at the last colon, so a host may contain colons itself: ::1:8480 gives ::1 and
      // 8480.
      const auto colon = v.rfind(':');
      if (colon == std::string::npos) {
        std::cerr << "--listen wants HOST:PORT\n";
        return 2;
      }
      o.host = v.substr(0, colon);
      o.port = std::atoi(v.c_str() + colon + 1);
    } else if (auto text = textOptions.find(arg); text != textOptions.end()) {
      *text->second = value();
    } else if (arg == "--refuse") {
      o.refuse.insert(value());
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "unknown option " << arg << "\n" << kUsage;
      return 2;
    }
  }
  // A missing header reads as an empty string, so an empty key would let in requests that send
  // none.
  if (o.apiKey.empty()) {
    std::cerr << "an API key is required (--api-key or KAVRO_API_KEY)\n";
    return 2;
  }

  httplib::Server server;
  // Keep a worker's connection open across its cycles, as a production service would.
  server.set_keep_alive_max_count(1000000);
  // In seconds, counted while a connection sits idle between requests.
  server.set_keep_alive_timeout(300);
  server.set_tcp_nodelay(true);
  // On false the 401 reply is already filled in, so the handler must return without touching it.
  auto authorised = [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-API-Key") == o.apiKey) return true;
    print("denied " + req.method + " " + req.path);
    res.status = 401;
    res.set_content("invalid API key", "text/plain");
    return false;
  };
  server.Post("/api/project-worker/register", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    print("register " + oneLine(req.body));
    res.set_content(R"({"ok":true})", "application/json");
  });
  // The worker's name comes from the path and the project from the query string; an absent
  // project_id becomes an empty string.
  server.Get(R"(/api/project-worker/([^/]+)/desired)", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    const std::string project = req.get_param_value("project_id");
    print("desired " + req.matches[1].str() + " project=" + project);
    res.set_content(desiredBody(o, project), "application/json");
  });
  server.Post(R"(/api/project-worker/([^/]+)/sync)", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    const auto parsed = nlohmann::json::parse(req.body, nullptr, false);
    // The object check must come first, because value() throws on other types. A missing or
    // non-string status counts as empty. With --refuse failed, a body of {"sync_status":"failed"}
    // is logged as refused and answered with 409.
    const std::string status =
        parsed.is_object() && parsed.value("sync_status", nlohmann::json()).is_string() ? parsed["sync_status"].get<std::string>() : "";
    const bool refused = o.refuse.count(status) > 0;
    print(std::string(refused ? "refused " : "report ") + req.matches[1].str() + " " + oneLine(req.body));
    if (refused) {
      res.status = 409;
      res.set_content("report refused", "text/plain");
      return;
    }
    res.set_content(R"({"ok":true})", "application/json");
  });

  // bind_to_any_port returns the chosen port or a negative number, while bind_to_port returns a
  // bool; both are brought to one form, with -1 for failure.
  const int port = o.port == 0 ? server.bind_to_any_port(o.host) : (server.bind_to_port(o.host, o.port) ? o.port : -1);
  if (port < 0) {
    std::cerr << "cannot listen on " << o.host << ":" << o.port << "\n";
    return 1;
  }
  // Printed only once the port is bound, so with port 0 a reader learns the real number here.
  print("listening on http://" + o.host + ":" + std::to_string(port));
  // Blocks for as long as the server runs.
  return server.listen_after_bind() ? 0 : 1;
}
