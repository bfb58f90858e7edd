// The `api` group and `api config`.
#include <memory>
#include <string>

#include "api/factory.h"
#include "api/redact.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/run.h"

namespace quillfen::cli {

namespace {

struct APIFlags {
  bool debug = false;
  bool json = false;
};

// Debug details go to standard error: standard output is the result, JSON with --json.
void debugOut(base::Reporter& out, const std::string& text) {
  out.flush();
  out.errorText(upToNul(text));
}

// Why an answer the client took as a success is not the document: a redirect it does not
// follow, or a body that is no JSON object (a portal's or proxy's HTML page). Empty when it is.
std::string notTheDocument(const api::Response& answer) {
  if (answer.statusCode < 200 || answer.statusCode > 299) {
    std::string where = answer.header.get("Location");
    return "the service answered " + answer.status +
           (where.empty() ? "" : ", a redirect to " + base::visibleText(where)) +
           " (not followed) instead of the document";
  }
  // Valid JSON of another kind, such as an array or a bare string, is refused too.
  if (auto doc = base::parseJSON(answer.body); doc && doc->is_object()) return "";
  std::string type = answer.header.get("Content-Type");
  // At most 200 bytes are quoted, so a whole HTML page does not fill the terminal; the dots show
  // that something was cut.
  std::string head = answer.body.substr(0, 200);
  return "the answer is not a JSON document (" + answer.status +
         (type.empty() ? "" : ", " + base::visibleText(type)) +
         "): " + base::visibleText(api::redactSecretsText(head)) +
         (answer.body.size() > head.size() ? "..." : "");
}

// Fetches the configuration and prints it in one of three forms: the body text with --json, an
// indented view of the typed response, or the raw body when typed decoding fails. Body text is
// redacted on each of these paths and in the error details.
base::Result<void> runAPIConfig(Run& run, const APIFlags& flags) {
  if (auto r = requireTenantID(run); !r) return r;
  base::Reporter& out = run.out();
  auto say = [&out](const std::string& text) { out.text(upToNul(text)); };
  auto factory = run.api();
  auto client = factory.getApiClient(true);
  if (!client) {
    api::handleApiError(client.error(), run.out());
    return base::fail(client.error());
  }
  std::string pool = factory.poolHeaderValue();
  // The request below carries the path, so this joined URL serves the messages alone.
  std::string url = client->getBaseURL() + api::kCLIConfigPath;
  const std::string& tenant = client->getTenantID();

  // Written before the request goes out, so the details are there even if it fails. The list is
  // composed by hand, not read from req, so a header added there must be added here too.
  if (flags.debug) {
    debugOut(out, "Request Details:\n  Method: GET\n  URL: " + url + "\n  Headers:\n" +
                      "    Authorization: Bearer [REDACTED]\n");
    if (!tenant.empty()) debugOut(out, "    X-Tenant-ID: " + tenant + "\n");
    debugOut(out, "    x-pool-id: " + pool + "\n    Content-Type: application/json\n" +
                      "    Accept: application/json\n\n");
  }

  api::Request req{.path = api::kCLIConfigPath, .headers = {{"x-pool-id", pool}}};
  auto r = client->send(run.ctx(), req);
  if (r.error) {
    say("Failed to access: " + url + "\n");
    if (flags.debug) {
      debugOut(out, "\nError Details:\n");
      // An error can come without a response, and then there is no status or body to show.
      if (r.response) {
        debugOut(out, "  Status Code: " + std::to_string(r.response->statusCode) + "\n");
        debugOut(out, "  Body: " + api::redactSecretsText(r.response->body) + "\n");
      }
      debugOut(out, "  Headers sent:\n    X-Tenant-ID: " + tenant + "\n    x-pool-id: " + pool +
                        "\n    Authorization: Bearer [REDACTED]\n");
    } else {
      say("Use --debug flag for more details\n");
    }
    api::handleApiError(*r.error, run.out());
    return base::fail("failed to get CLI configuration");
  }

  // Success from the client does not prove that the body is the configuration, so it is examined
  // before being printed as a result.
  if (std::string why = notTheDocument(*r.response); !why.empty()) {
    say("Failed to access: " + url + "\n");
    return base::fail("failed to get CLI configuration: " + why);
  }
  const std::string& body = r.response->body;
  // Returning before the typed decoding keeps the output independent of which fields
  // CLIConfigResponse knows.
  if (flags.json) {
    say(api::redactSecretsText(body) + "\n");
    return {};
  }
  api::CLIConfigResponse typed;
  // The body is a JSON object by now, but it may still not fit the type. The command then shows it
  // raw and succeeds.
  if (auto d = api::decodeJson(*r.response, typed); !d) {
    say("CLI Configuration (raw):\n" + api::redactSecretsText(body) + "\n");
    return {};
  }
  base::Json view = api::toJson(typed);
  // Redaction edits the tree in place, so it has to come before the text is made.
  api::redactSecrets(view);
  say(base::toJsonIndent(view) + "\n");
  return {};
}

}  // namespace

std::unique_ptr<Command> apiCommand() {
  auto group =
      std::make_unique<Command>("api", "Quillfen API operations",
                                "Interact with the Quillfen API for configuration and management.");
  // The flags are bound by raw pointers into this struct, so it must outlive this function. The
  // action captures a copy of the shared pointer, which keeps the struct alive along with the
  // action.
  auto flags = std::make_shared<APIFlags>();
  group->boolFlag("debug", "", &flags->debug, false, "Enable debug output", true);
  group->boolFlag("json", "", &flags->json, false, "Output in JSON format", true);

  auto config = std::make_unique<Command>(
      "config", "Get CLI configuration from API",
      "Fetch the CLI configuration from the Quillfen API.\n\nThis retrieves configuration "
      "settings and parameters that the CLI should use\nwhen interacting with the private cloud "
      "deployment.");
  config->silenceErrors();
  config->action([flags](Run& run) { return runAPIConfig(run, *flags); });
  group->add(std::move(config));
  return group;
}

}  // namespace quillfen::cli
