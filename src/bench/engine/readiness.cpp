/*
 * Waits for a started inference server to list its models and, when it does not, finds the reason
 * in its output. The wait loop polls the models address and reads the captured output before and
 * after each request, so a recognised failure ends the wait early. Timeouts, cancellations and
 * server exits go through separate error builders that share the root-cause search and fall back
 * to less specific output lines. Output is stripped of terminal escapes before it is matched. Once
 * the server answers, selectServedModelName picks which advertised name to use in requests.
 */
#include "bench/engine/readiness.h"

#include <re2/re2.h>

#include <algorithm>
#include <thread>

#include "bench/engine/engine_checks.h"
#include "bench/input/input.h"
#include "core/escape.h"
#include "core/http.h"
#include "core/strings.h"
#include "domain/served_models.h"

namespace korvanta::bench {

namespace {

constexpr std::string_view kNotReady = "inference server did not become ready";
constexpr std::string_view kStartupFailed = "inference server startup failed: ";
constexpr size_t kRootCauseLimit = 500;
constexpr size_t kModelsBodyLimit = 1u << 20;
constexpr std::chrono::milliseconds kOutputWatchInterval{250};

// Matches control sequences such as the colour code ESC[31m, which would otherwise split words the
// other patterns look for. Like the patterns below, it is compiled once, on first use.
const RE2& escapeSequence() {
  static const RE2 re(R"(\x1b\[[0-9;?]*[ -/]*[@-~])");
  return re;
}
// The colon is required, so "ValueError: bad dtype" matches but a mere mention of ValueError in a
// sentence does not.
const RE2& exceptionLine() {
  static const RE2 re(
      R"((?i)(torch\.OutOfMemoryError|RuntimeError|ValueError|ValidationError|TypeError|ImportError|ModuleNotFoundError|FileNotFoundError|NotImplementedError|AssertionError|OSError|CUDA error):)");
  return re;
}
const RE2& engineFailure() {
  static const RE2 re(
      R"((?i)(engine core initialization failed|failed to load model|no available memory for the cache blocks|following weights were not initialized from checkpoint|does not recognize this architecture|unsupported architecture))");
  return re;
}
// An engine that could not bind its port, with the port: llama.cpp's "couldn't
// bind HTTP server socket, hostname: 127.0.0.1, port: 8000", uvicorn's "error
// while attempting to bind on address ('127.0.0.1', 8000): address already in
// use".
const RE2& bindFailure() {
  static const RE2 re(
      R"((?i)(?:couldn't bind|could not bind|failed to bind|attempting to bind)\b.*?(?:\bport\b:?\s*|',\s*)([0-9]{1,5})\b)");
  return re;
}
// Lines that name why a start failed when no rule above explains it.
const RE2& causeLine() {
  static const RE2 re(
      R"((?i)(\bbind\b|address already in use|invalid argument|unrecognized argument|unknown argument|error while handling argument|out of memory|no such file|not found|permission denied|failed to open|cannot open))");
  return re;
}
// An engine's refusal of one of its arguments, with the token it refused:
// llama.cpp's "error: invalid argument: on", argparse's "unrecognized
// arguments: --x" and "argument --x: invalid int value".
const RE2& refusedArgument() {
  // Each alternative fills its own group, so one match leaves the other two empty. For "argument
  // --port/-p: invalid int value" the third group holds "--port", without the short form.
  static const RE2 re(
      R"((?i)(?:invalid argument|unknown argument|unrecognized arguments?):\s*(\S+)|error while handling argument\s+"?([^"\s:]+)|\bargument\s+(-[^\s:/]+)(?:/\S+)?:)");
  return re;
}
const RE2& routineLine() {
  static const RE2 re(R"((?i)^(info|debug)\b)");
  return re;
}
const RE2& memoryRejection() {
  // The s flag lets the gap between the two halves run across line breaks, since the message may
  // be wrapped. The last group takes the first number inside the parentheses, which is the
  // utilization.
  static const RE2 re(
      R"((?is)free\s+memory\s+on\s+device\s+(\S+)\s+\(([0-9.]+)/([0-9.]+)\s+GiB\).*?gpu\s+memory\s+utilization\s+\(([0-9.]+),)");
  return re;
}

// The limit counts bytes and the dots come on top: with a limit of 500, a 600-byte line comes out
// 503 bytes long.
std::string cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "...";
}

// The line from the start of its match, or nothing when it does not match.
std::optional<std::string> fromMatch(const RE2& re, std::string_view line) {
  re2::StringPiece match;
  if (!re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED, &match,
                1)) {
    return std::nullopt;
  }
  // The match points into the line's own memory, so the difference of the two addresses is its
  // offset. This drops logger prefixes: "(worker 3) ValueError: bad dtype" becomes "ValueError:
  // bad dtype".
  const size_t start = static_cast<size_t>(match.data() - line.data());
  return cut(core::trim(line.substr(start)), kRootCauseLimit);
}

// Warnings can contain the same words as real failures, so a line with "warning" in any case is
// never taken as the root cause.
bool ignoredForRootCause(std::string_view line) {
  const std::string lower = core::toLower(line);
  return core::contains(lower, "warning") ||
         core::contains(lower, "consider increasing with ulimit");
}

bool buildableURL(std::string_view url) {
  if (url.empty()) return false;
  // Read as unsigned so that bytes from 0x80 up do not turn negative and count as control
  // characters.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
  }
  return true;
}

// One poll. A server whose engine died may keep its HTTP side open without
// answering; while the request is in flight the output is watched so such a
// failure ends the poll instead of waiting out the request timeout.
core::Result<core::http::Response> pollModels(const core::Context& ctx,
                                              const core::http::Request& req,
                                              const OutputSource& output) {
  // Without output there is nothing to watch, so no thread is started.
  if (!output) return core::http::send(ctx, req);
  // A child context, so that cancelling it ends this request alone while the caller's context
  // stays usable. It is declared before the watcher because the thread uses it until it is joined.
  const core::Context pollCtx = core::Context::withCancel(ctx);
  std::jthread watcher([&] {
    // The wait returns true once the context has ended, which is how the watcher learns that the
    // request is over.
    while (!pollCtx.waitFor(kOutputWatchInterval)) {
      if (capturedVLLMStartupError(output)) {
        pollCtx.cancel();
        return;
      }
    }
  });
  auto resp = core::http::send(pollCtx, req);
  // Needed on the normal path too: the jthread joins when this function returns, and the watcher
  // takes no stop token, so without the cancel it would keep looping and the join would hang.
  pollCtx.cancel();
  return resp;
}

}  // namespace

std::string stripTerminalEscapes(std::string_view output) {
  std::string text(output);
  RE2::GlobalReplace(&text, escapeSequence(), "");
  return text;
}

// For "free memory on device cuda:0 (3.50/24.00 GiB)" followed by "GPU memory utilization (0.90,
// ..." this gives cuda:0, 3.5, 24 and 0.9. If one of the numbers does not parse, the whole
// rejection is dropped.
std::optional<VLLMMemoryRejection> parseVLLMMemoryRejection(std::string_view output) {
  std::string device, freeText, totalText, utilText;
  if (!RE2::PartialMatch(output, memoryRejection(), &device, &freeText, &totalText, &utilText)) {
    return std::nullopt;
  }
  auto freeGiB = core::parseDouble(freeText);
  auto totalGiB = core::parseDouble(totalText);
  auto util = core::parseDouble(utilText);
  if (!freeGiB || !totalGiB || !util) return std::nullopt;
  return VLLMMemoryRejection{
      .device = device, .freeGiB = *freeGiB, .totalGiB = *totalGiB, .utilization = *util};
}

// Searches in order of how telling a line is, and within each kind from the newest line back. A
// port conflict wins over an exception printed after it, and an exception over a general engine
// failure: "ValueError: bad dtype" is reported even when "Engine core initialization failed" comes
// later.
std::optional<std::string> vllmStartupRootCause(std::string_view output) {
  const std::string text = stripTerminalEscapes(output);
  const auto lines = core::split(text, "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string port;
    if (ignoredForRootCause(*it)) continue;
    if (RE2::PartialMatch(*it, bindFailure(), &port)) {
      return fmt::format("port {} is in use by another program", port);
    }
  }
  // The order of this list is the priority; the second pattern is tried only after the first has
  // failed on every line.
  for (const RE2* re : {&exceptionLine(), &engineFailure()}) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      const std::string line = core::trim(*it);
      if (line.empty() || ignoredForRootCause(line)) continue;
      if (auto found = fromMatch(*re, line)) return found;
    }
  }
  return std::nullopt;
}

// Returns nothing while the output shows no known failure, which lets the wait loop call it
// repeatedly on growing output. Specific diagnoses come before the general root-cause search,
// which could otherwise pick a line without the useful figures.
std::optional<core::Error> capturedVLLMStartupError(const OutputSource& output) {
  if (!output) return std::nullopt;
  const std::string text = stripTerminalEscapes(output());
  // A total of zero or less is not taken for a real device reading, and the search goes on with
  // the other rules.
  if (auto mem = parseVLLMMemoryRejection(text); mem && mem->totalGiB > 0) {
    return core::errorf(
        "{}{} has {:.2f}/{:.2f} GiB free, below requested GPU memory utilization {:.2f}",
        kStartupFailed, mem->device, mem->freeGiB, mem->totalGiB, mem->utilization);
  }
  if (isFlashInferVersionMismatch(text)) {
    return core::errorf("{}{}", kStartupFailed, flashInferVersionMismatchDetail(text));
  }
  if (auto cause = vllmStartupRootCause(text)) return core::errorf("{}{}", kStartupFailed, *cause);
  return std::nullopt;
}

// Explains a wait that ended without a model list. A root cause replaces the general text; failing
// that, the newest line that is not info or debug is added to it; with no usable output the
// general text stands alone.
core::Error vllmReadinessError(const std::optional<core::Error>& last, const OutputSource& output) {
  core::Error base(std::string{kNotReady});
  if (last) base = core::wrap(*last, "{}", kNotReady);
  if (!output) return base;
  const std::string text = core::trim(stripTerminalEscapes(output()));
  if (text.empty()) return base;
  if (auto cause = vllmStartupRootCause(text)) {
    core::Error e = core::errorf("{}{}", kStartupFailed, *cause);
    // The message speaks of the output, while the last request error stays reachable as the cause.
    return last ? e.withCause(*last) : e;
  }
  const auto lines = core::split(text, "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string line = core::trim(*it);
    if (line.empty() || RE2::PartialMatch(line, routineLine())) continue;
    core::Error e =
        core::errorf("{}; last startup output: {}", base.message(), cut(line, kRootCauseLimit));
    return last ? e.withCause(*last) : e;
  }
  return base;
}

namespace {

// The argument the engine refused, with its option when it is a value
// ("--flash-attn on"), and the output line that says so.
struct RefusedOption {
  std::string option;
  std::string line;
};
// The newest refusal wins. With args "--flash-attn", "on" and the line "error: invalid argument:
// on", the token "on" is found at index 1 behind a dashed argument, so the option becomes
// "--flash-attn on".
std::optional<RefusedOption> refusedOption(const std::vector<std::string>& lines,
                                           const std::vector<std::string>& args) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string line = core::trim(*it);
    std::string value, handled, named;
    if (!RE2::PartialMatch(line, refusedArgument(), &value, &handled, &named)) continue;
    std::string token = !value.empty() ? value : !handled.empty() ? handled : named;
    std::string option = token;
    const auto at = std::find(args.begin(), args.end(), token);
    // The preceding option is joined on only when the token is a value. A token that starts with a
    // dash, or is not among the arguments, is reported as it is.
    if (at != args.end() && !token.starts_with('-') && at != args.begin() &&
        (at - 1)->starts_with('-')) {
      option = *(at - 1) + " " + token;
    }
    return RefusedOption{option, cut(line, kRootCauseLimit)};
  }
  return std::nullopt;
}

// The lines that carry a cause, oldest first, at most a few.
std::vector<std::string> causeLines(const std::vector<std::string>& lines) {
  constexpr size_t kMaxCauseLines = 4;
  std::vector<std::string> found;
  for (auto it = lines.rbegin(); it != lines.rend() && found.size() < kMaxCauseLines; ++it) {
    const std::string line = core::trim(*it);
    if (line.empty() || !RE2::PartialMatch(line, causeLine())) continue;
    // The walk runs from the end so that the newest four lines are kept; inserting at the front
    // restores the order in which they were printed.
    found.insert(found.begin(), cut(line, kRootCauseLimit));
  }
  return found;
}

}  // namespace

// For a server process that has ended. It goes from the most to the least specific explanation:
// root cause, refused option, lines that hint at a cause, last line that is not routine, and
// finally the bare exit. Each of these carries the exit error as its cause.
core::Error serverExitedError(const core::Error& exit, const OutputSource& output,
                              const EngineStart& started) {
  const std::string text = output ? core::trim(stripTerminalEscapes(output())) : "";
  if (auto cause = vllmStartupRootCause(text)) {
    return core::errorf("{}{} (server exited: {})", kStartupFailed, *cause, exit.message())
        .withCause(exit);
  }
  const auto lines = core::split(text, "\n");
  // Has to come before causeLines, whose pattern also matches "invalid argument" and would report
  // the line without naming the option, engine or version.
  if (auto refused = refusedOption(lines, started.args)) {
    const std::string engine = started.engine.empty() ? "the engine" : started.engine;
    const std::string version =
        started.version.empty() ? "version unknown" : "version " + started.version;
    return core::errorf("{}{} ({}) refused option {}: {} (server exited: {})", kStartupFailed,
                        engine, version, core::quote(refused->option), refused->line,
                        exit.message())
        .withCause(exit);
  }
  const std::string ended = fmt::format("{}server exited ({})", kStartupFailed, exit.message());
  if (auto causes = causeLines(lines); !causes.empty()) {
    return core::errorf("{}; startup output: {}", ended, core::join(causes, " | ")).withCause(exit);
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string line = core::trim(*it);
    if (line.empty() || RE2::PartialMatch(line, routineLine())) continue;
    return core::errorf("{}; last startup output: {}", ended, cut(line, kRootCauseLimit))
        .withCause(exit);
  }
  return core::Error(ended).withCause(exit);
}

// Large or quantized models get 15 minutes and others 5. A 7B model with "AWQ" gets 900 seconds,
// and so does a 32B model with no quantization; an 8B model with neither gets 300.
std::chrono::seconds startupReadinessTimeout(const Input& in) {
  const std::string repo = core::toLower(in.Model.HFRepo);
  const bool large =
      in.Model.ParamsB >= 20 || core::contains(repo, "32b") || core::contains(repo, "70b");
  const std::string quant = core::toLower(in.Quantization);
  bool quantized = false;
  for (const char* marker : {"awq", "gptq", "int4", "gguf", "q4", "q8"}) {
    quantized = quantized || core::contains(quant, marker);
  }
  return std::chrono::seconds(large || quantized ? 900 : 300);
}

core::Result<std::vector<std::string>> waitForModels(const core::Context& ctx,
                                                     std::chrono::milliseconds requestTimeout,
                                                     const std::string& base) {
  // With no output source, startup failures cannot be recognised early, so a server that died is
  // polled until the limit or a cancellation.
  return waitForModelsWithStartupOutputTimeout(ctx, requestTimeout, base, nullptr,
                                               std::chrono::seconds(300));
}

core::Result<std::vector<std::string>> waitForModelsWithStartupOutputTimeout(
    const core::Context& ctx, std::chrono::milliseconds requestTimeout, const std::string& base,
    const OutputSource& output, std::chrono::steady_clock::duration limit) {
  // The steady clock keeps changes of the system time from stretching or cutting the wait. The
  // deadline is tested only between rounds, so a request in flight and the pause after it can run
  // past the limit; a limit of zero sends no request.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string url = base + "/models";
  std::optional<core::Error> last;
  while (std::chrono::steady_clock::now() < deadline) {
    // Tested before the context, so that a failure visible in the output is reported even when the
    // wait has also been cancelled.
    if (auto failed = capturedVLLMStartupError(output)) return core::fail(*failed);
    if (auto err = ctx.err()) return core::fail(vllmReadinessError(*err, output));
    if (!buildableURL(url)) {
      return core::fail(core::errorf("build models request: invalid URL {}", core::quote(url)));
    }

    core::http::Request req;
    req.url = url;
    req.timeout = requestTimeout;
    req.maxBody = kModelsBodyLimit;
    req.truncate = true;
    auto resp = pollModels(ctx, req, output);
    if (!resp) {
      // Each failed round replaces the previous error, so a timeout reports the latest one.
      last = resp.error();
    } else if (resp->status < 200 || resp->status > 299) {
      last = core::errorf("models request failed with status {}", resp->statusText);
    } else if (auto ids = domain::decodeServedModels(resp->body); !ids) {
      // The list counts as ready only when it decodes and has at least one ID; a server that
      // answers with an empty list is polled again.
      last = core::wrap(ids.error(), "decode models response");
    } else if (!ids->empty()) {
      return *ids;
    } else {
      last = core::Error("models response contained no model IDs");
    }

    // When the watcher in pollModels cancelled the request, the response is only a cancellation
    // error; this check turns it into the actual startup failure before the pause.
    if (auto failed = capturedVLLMStartupError(output)) return core::fail(*failed);
    // The pause between rounds ends early when the context does, so a cancellation is not held up
    // by it.
    if (ctx.waitFor(std::chrono::seconds(1))) {
      return core::fail(vllmReadinessError(ctx.err(), output));
    }
  }
  return core::fail(vllmReadinessError(last, output));
}

namespace {

// The server's own names, as printed: a hostile list must not reach the
// terminal with its control characters.
std::string shownModelIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> shown;
  shown.reserve(ids.size());
  for (const auto& id : ids) shown.push_back(core::escapeControl(id));
  return core::join(shown, ", ");
}

}  // namespace

// Exact matches are tried for every candidate before case is ignored for any. With candidates
// "Org/M", "m" and advertised "org/m", "m", the result is "m", although the first candidate would
// match "org/m" without regard to case. Within a pass, earlier candidates win.
core::Result<std::string> selectServedModelName(std::string_view configured,
                                                const std::vector<std::string>& candidates,
                                                const std::vector<std::string>& advertised) {
  if (advertised.empty()) return core::fail(core::Error("inference server advertised no models"));
  for (const auto& candidate : candidates) {
    const std::string name = core::trim(candidate);
    // A blank candidate means that name is not set, and it is passed over.
    if (name.empty()) continue;
    for (const auto& id : advertised) {
      if (id == name) return id;
    }
  }
  for (const auto& candidate : candidates) {
    const std::string name = core::trim(candidate);
    if (name.empty()) continue;
    for (const auto& id : advertised) {
      // Returns the server's spelling and not the candidate's, since the server may compare names
      // exactly.
      if (core::equalFold(id, name)) return id;
    }
  }
  // The configured name serves only this message; it is matched only if the caller also lists it
  // among the candidates.
  return core::fail(
      core::errorf("inference server does not advertise requested model {}; available models: {}",
                   core::quote(core::trim(configured)), shownModelIDs(advertised)));
}

}  // namespace korvanta::bench
