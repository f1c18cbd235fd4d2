// Waiting for the local model endpoint (`vorn wait-model`) and running the
// client once it serves the model (`vorn run-connector`): what the generated
// service definitions call before the worker connects.
#include <fmt/format.h>

#include <sstream>

#include "bench/power/power.h"
#include "cli/vorn/vorn_cmd.h"
#include "cli/vorn/vorn_internal.h"
#include "core/process.h"
#include "core/run_streamed.h"
#include "core/strings.h"
#include "domain/served_models.h"
#include "vornex/detail.h"

namespace korvanta::cli {
namespace {

namespace detail = vorn_detail;

// A model list is a few hundred bytes; far more is not a model list.
constexpr size_t kMaxModelListBytes = 1 << 20;
// One probe of a loopback endpoint; a hung server is probed again next tick.
constexpr std::chrono::seconds kProbeTimeout{10};

// Fetches the list once and turns each way of not being ready into an error whose text
// waitForVornexModel later shows as the last check. A refused connection, a status outside
// 200-299, an undecodable body and a list without the model all count alike, and the caller simply
// probes again.
core::Status probeModel(const core::Context& ctx, const vornex::HTTPClient& client,
                        const std::string& url, std::string_view expected) {
  core::http::Request req;
  req.url = url;
  req.maxBody = kMaxModelListBytes;
  auto resp = client.send(ctx, req);
  if (!resp) return core::fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return core::fail(core::errorf("HTTP {}", resp->status));
  }
  auto ids = domain::decodeServedModels(resp->body);
  if (!ids) return core::fail(core::wrap(ids.error(), "invalid /v1/models response"));
  // The blank case has to be tested first: containsVornexModel would trim the name to "" and look
  // for an id that is blank too.
  if (core::trim(expected).empty() || containsVornexModel(*ids, expected)) return {};
  return core::fail(core::errorf("model {} is not served", core::quote(expected)));
}

}  // namespace

bool containsVornexModel(const std::vector<std::string>& served, std::string_view name) {
  const std::string want = core::trim(name);
  for (const std::string& id : served) {
    if (core::equalFold(core::trim(id), want)) return true;
  }
  return false;
}

// The first probe comes before any check or pause, so a model that is already served returns at
// once, even when a check would have failed.
core::Status waitForVornexModel(const core::Context& ctx, const vornex::HTTPClient& client,
                                int port, std::string_view expected,
                                const std::vector<VornexWaitCheck>& checks,
                                std::chrono::milliseconds interval) {
  // runVornexConnector hands its --model-port over unchecked, so this is where a value such as 0
  // or 70000 is refused instead of being probed until the timeout.
  if (port < 1 || port > 65535) {
    return core::fail(core::Error("model port must be between 1 and 65535"));
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/v1/models", port);
  // The first failed probe always fills this, even under a cancelled context, so last->message()
  // below has a value to read.
  std::optional<core::Error> last;
  while (true) {
    auto probed = probeModel(ctx, client, url, expected);
    if (probed) return {};
    // A probe cut short by the end of the wait says nothing about the
    // service; the check before it does.
    if (!last || !ctx.cancelled()) last = probed.error();
    // Each entry must hold a callable, because calling an empty std::function throws.
    // modelServiceFailureCheck can return an empty one, which must be left out of the list.
    for (const VornexWaitCheck& check : checks) {
      if (auto st = check(); !st) {
        return core::fail(core::wrap(st.error(), "model service failed before becoming ready"));
      }
    }
    // waitFor is the pause between probes and also reports that the context ended during it, so
    // Ctrl-C or the deadline does not have to sit out the interval.
    if (ctx.cancelled() || ctx.waitFor(interval)) {
      core::Error cause = ctx.err().value_or(core::Canceled());
      // Carries both reasons: why the wait ended and what the endpoint last answered, for example
      // "(last check: HTTP 503)". The cause stays attached so that a caller can still tell a
      // cancellation from a timeout.
      return core::fail(core::Error(fmt::format("model service at {} did not become ready: {} "
                                                "(last check: {})",
                                                url, cause.message(), last->message()))
                            .withCause(cause));
    }
  }
}

core::Status runVornexConnector(const core::Context& ctx, const std::vector<std::string>& args,
                                std::ostream& out, std::ostream& err) {
  core::FlagSet fs("vornex run-connector");
  fs.setOutput(err);
  std::string* vornexPath = fs.String("vornex-path", "", "vornex executable path");
  std::string* configPath = fs.String("config", "", "Vornex configuration path");
  int* port = fs.Int("model-port", 8000, "local model service port");
  std::string* name = fs.String("model-name", "", "expected served model name");
  std::string* timeoutText = fs.String("timeout", "15m0s", "model readiness timeout");
  detail::useDurationUsage(fs, err, {"timeout"});
  if (!fs.parse(args)) return core::fail(detail::ErrFlagUsage());
  auto timeout = detail::parseDurationFlag(fs, "timeout", *timeoutText, err);
  if (!timeout) return core::fail(detail::ErrFlagUsage());
  if (core::trim(*vornexPath).empty() || core::trim(*configPath).empty()) {
    return core::fail(core::Error("--vornex-path and --config are required"));
  }
  {
    // The deadline belongs to the wait alone. The client below runs under ctx, so a worker that
    // connected after two minutes is not stopped when the 15 minutes are over.
    core::Context waitCtx = core::Context::withTimeout(ctx, *timeout);
    if (auto st = waitForVornexModel(waitCtx, detail::probeHTTPClient(), *port, *name, {}); !st) {
      return st;
    }
  }
  core::Command cmd;
  cmd.program = *vornexPath;
  cmd.args = {"connect", "--config", *configPath};
  auto ran = core::runStreamed(ctx, std::move(cmd), &out, {.err = &err});
  if (!ran.status) return core::fail(core::wrap(ran.status.error(), "run Vornex connector"));
  return {};
}

}  // namespace korvanta::cli

namespace korvanta::cli::vorn_detail {

std::string displayText(std::string_view text) { return vornex::detail::displayText(text); }

std::string envWithFallback(const vornex::vornexManager& m, std::string_view primary,
                            std::string_view fallback) {
  // A manager without an environment lookup acts as if no variable were set. A variable holding
  // only spaces counts as unset too, so the fallback gets its turn.
  if (!m.getenv) return "";
  if (std::string v = core::trim(m.getenv(primary)); !v.empty()) return v;
  return fallback.empty() ? std::string() : core::trim(m.getenv(fallback));
}

// The usage function stored in fs refers to fs and err, so both must outlive it and fs must stay
// where it is. The names are copied because the initializer list's array ends with the call.
void useDurationUsage(core::FlagSet& fs, std::ostream& err,
                      std::initializer_list<std::string_view> durationFlags) {
  std::vector<std::string> names;
  for (std::string_view name : durationFlags)
    names.push_back("  -" + std::string(name) + " string");
  fs.setUsage([&fs, &err, names] {
    std::ostringstream defaults;
    fs.printDefaults(defaults);
    std::string text;
    bool inDuration = false;
    // Rewrites the flag set's own text line by line. "  -timeout string" becomes "  -timeout
    // duration", and on the line after it (default "15m0s") becomes (default 15m0s).
    for (std::string line : core::split(defaults.str(), "\n")) {
      if (line.empty()) continue;
      if (std::find(names.begin(), names.end(), line) != names.end()) {
        line.replace(line.size() - std::string_view("string").size(), 6, "duration");
        inDuration = true;
      } else if (inDuration) {
        // Go prints a duration's default unquoted.
        if (size_t at = line.rfind(" (default \"");
            at != std::string::npos && line.ends_with("\")")) {
          // The opening text up to the quote is 11 characters and the closing quote and bracket
          // are 2, hence 11 and 13.
          std::string value = line.substr(at + 11, line.size() - at - 13);
          line = line.substr(0, at) + " (default " + value + ")";
        }
        // Only the line right after a duration flag is its description; clearing this keeps the
        // quotes around the defaults of ordinary string flags.
        inDuration = false;
      }
      text += line + "\n";
    }
    err << "Usage of " << fs.name() << ":\n" << text;
  });
}

std::optional<std::chrono::nanoseconds> parseDurationFlag(const core::FlagSet& fs,
                                                          std::string_view name,
                                                          const std::string& text,
                                                          std::ostream& err) {
  auto d = bench::parseGoDuration(text);
  if (d) return *d;
  err << fmt::format("invalid value {} for flag -{}: parse error\n", core::quote(text), name);
  fs.printUsage();
  return std::nullopt;
}

vornex::HTTPClient probeHTTPClient() {
  vornex::HTTPClient client;
  client.Timeout = kProbeTimeout;
  return client;
}

// The check copies the manager and the tool's path, so it may outlive the arguments. If systemctl
// cannot be run or gives any other answer, the unit counts as not failed and the wait goes on.
VornexWaitCheck modelServiceFailureCheck(const vornex::vornexManager& m) {
  if (m.goos != "linux" || !m.hasManagedModelService() || !m.lookPath || !m.run) return {};
  auto tool = m.lookPath("systemctl");
  if (!tool || tool->empty()) return {};
  return [m, tool = *tool]() -> core::Status {
    std::ostringstream discarded;
    // is-failed succeeds only for a unit in the failed state.
    if (m.run(discarded, tool, {"is-failed", "--quiet", std::string(vornex::kModelUnit)})) {
      return core::fail(core::errorf("{} has failed", vornex::kModelUnit));
    }
    return {};
  };
}

}  // namespace korvanta::cli::vorn_detail
