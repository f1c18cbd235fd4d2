// The store, key file and folder-picker routes, and the pages.
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "core/strings.h"
#include "core/time.h"
#include "result/result.h"
#include "server/internal.h"

namespace korvanta::server {

using nlohmann::ordered_json;

namespace {

// Keeps an unknown value apart from a real zero: an absent number is written as null, 0.0 as a
// number.
ordered_json optionalNumber(const std::optional<double>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// The keys are the API's field names and keep the order given here, because ordered_json does not
// sort them. The revenue and profit fields may be null; the creation time is written as RFC 3339
// text.
ordered_json rowJSON(const store::LeaderboardRow& r) {
  return ordered_json{{"ID", r.ID},
                      {"GPUModel", r.GPUModel},
                      {"VRAMGBPerGPU", r.VRAMGBPerGPU},
                      {"ModelID", r.ModelID},
                      {"Quantization", r.Quantization},
                      {"EngineName", r.EngineName},
                      {"ModelSource", r.ModelSource},
                      {"ModelPullCommand", r.ModelPullCommand},
                      {"StartCommand", r.StartCommand},
                      {"TokensPerSecond", r.TokensPerSecond},
                      {"RequestsPerSecond", r.RequestsPerSecond},
                      {"TimeToFirstTokenMS", r.TimeToFirstTokenMS},
                      {"LatencyP50MS", r.LatencyP50MS},
                      {"LatencyP95MS", r.LatencyP95MS},
                      {"InputTokens", r.InputTokens},
                      {"OutputTokens", r.OutputTokens},
                      {"Concurrency", r.Concurrency},
                      {"Repetitions", r.Repetitions},
                      {"RevenuePerHour", optionalNumber(r.RevenuePerHour)},
                      {"ProfitPerHour", optionalNumber(r.ProfitPerHour)},
                      {"ProfitPerDay", optionalNumber(r.ProfitPerDay)},
                      {"CreatedAt", core::formatRFC3339Nano(r.CreatedAt)},
                      {"ServerCounters", r.ServerCounters}};
}

// Turns query parameters into a store filter, for both the JSON leaderboard and the leaderboard
// page, so the same query selects the same rows in each. A missing text parameter arrives as an
// empty string.
store::LeaderboardFilter filterFrom(const Request& req) {
  store::LeaderboardFilter f;
  f.GPUModel = req.get_param_value("gpu_model");
  f.ModelID = req.get_param_value("model_id");
  f.Sort = req.get_param_value("sort");
  const std::string verified = req.get_param_value("verified");
  // Exactly "1" or "true" switches this on; "TRUE" or "yes" leaves it off.
  f.VerifiedOnly = verified == "1" || verified == "true";
  // Without the parameter the filter's own default stands. Text that is not a number becomes 0 and
  // is not refused.
  if (req.has_param("min_vram_gb")) {
    f.MinVRAMGB = core::parseDouble(req.get_param_value("min_vram_gb")).value_or(0);
  }
  return f;
}

// The folder dialog of Windows, printing the chosen path.
constexpr std::string_view kFolderDialogScript =
    "Add-Type -AssemblyName System.Windows.Forms; "
    "$dialog = New-Object System.Windows.Forms.FolderBrowserDialog; "
    "$dialog.Description = 'Select Model Storage Directory'; "
    "$dialog.ShowNewFolderButton = $true; "
    "if ($dialog.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK) "
    "{ Write-Output $dialog.SelectedPath }";

// Only Windows has a folder dialog the program can open from a script.
bool hasFolderDialog(std::string_view os) { return os == "windows"; }

}  // namespace

void Server::Impl::health(const Request&, Response& res) {
  res.status = 200;
  res.set_content("ok\n", "text/plain; charset=utf-8");
}

// Stores a posted result and answers 201 with its new id. A body that cannot be decoded and a
// result the store does not take are both answered 400 with the reason.
void Server::Impl::storeBenchmark(const Request& req, Response& res) {
  if (req.method != "POST") return writeError(res, 405, "method not allowed");
  auto decoded = result::fromJSON(req.body);
  if (!decoded) return writeError(res, 400, decoded.error().message());
  auto id = db.InsertBenchmark(life, *decoded);
  if (!id) return writeError(res, 400, id.error().message());
  writeJSON(res, 201, ordered_json{{"id", *id}});
}

void Server::Impl::leaderboard(const Request& req, Response& res) {
  // The query is bound to the server's lifetime context, not to the client's connection.
  auto rows = db.Leaderboard(life, filterFrom(req));
  if (!rows) return writeError(res, 500, rows.error().message());
  ordered_json out = ordered_json::array();
  for (const auto& r : *rows) out.push_back(rowJSON(r));
  writeJSON(res, 200, out);
}

// A stored result's trials, for the charts: what each tuning profile reached
// at each concurrency, the winner, and the limits the run was held to.
void Server::Impl::storedResult(const Request& req, Response& res) {
  std::string id = req.get_param_value("id");
  if (id.empty()) return writeError(res, 400, "id is required");
  auto found = db.Benchmark(life, id);
  if (!found) return writeError(res, 500, found.error().message());
  // The lookup has two layers: the outer one fails when the query itself failed (500), the inner
  // one is empty when no result has this id (404). Both must be checked before the double
  // dereference below.
  if (!*found) return writeError(res, 404, "no stored result " + id);
  const result::BenchmarkResult& r = **found;
  // Gives the winner and the trials the same basic shape, so a chart can place them on the same
  // axes.
  auto point = [](const std::string& profile, const result::Benchmark& b) {
    return ordered_json{{"Profile", profile},
                        {"Concurrency", b.Concurrency},
                        {"TokensPerSecond", b.TokensPerSecond},
                        {"TTFTP95MS", b.TimeToFirstTokenP95MS},
                        {"LatencyP95MS", b.LatencyP95MS}};
  };
  ordered_json trials = ordered_json::array();
  // The starting value is the result's own summary, which stays the winner when no trial is marked
  // as selected.
  ordered_json winner = point(r.Benchmark.WorkloadProfile, r.Benchmark);
  for (const auto& t : r.BenchmarkResults) {
    ordered_json j = point(t.Profile, t.Benchmark);
    j["Phase"] = t.Phase;
    j["Success"] = t.Success;
    j["MeetsSLO"] = t.MeetsSLO;
    j["Selected"] = t.Selected;
    // Built afresh rather than copied from j, which also carries the phase and flags. For example,
    // if the trial at concurrency 16 is selected and the one at 8 is not, the winner is the point
    // at 16. Should several be selected, the last one stands.
    if (t.Selected) winner = point(t.Profile, t.Benchmark);
    trials.push_back(std::move(j));
  }
  // The nested braces under "SLO" become a JSON object, because each inner pair is a two-element
  // list that begins with a string.
  writeJSON(res, 200,
            ordered_json{{"ID", id},
                         {"ModelID", r.Model.ID},
                         {"EngineName", r.Engine.Name},
                         {"Quantization", r.Model.Quantization},
                         {"GPUModel", r.Host.GPUModel},
                         {"Winner", winner},
                         {"SLO",
                          {{"TTFTP95MS", r.Benchmark.TTFTSLOMS},
                           {"LatencyP95MS", r.Benchmark.LatencySLOMS}}},
                         {"Trials", trials}});
}

// Opens the dialog on the machine the server runs on and waits for the script to finish. The
// answer is 200 in any case: the path is empty on another system, when the command fails or when
// the user cancels, since the script then prints nothing.
void Server::Impl::selectDir(const Request&, Response& res) {
  std::string path;
  if (hasFolderDialog(opts.OS)) {
    core::Command cmd;
    cmd.program = "powershell";
    cmd.args = {"-Command", std::string(kFolderDialogScript)};
    auto out = core::run(life, cmd);
    // The script's output ends with a line break, which must not become part of the path.
    if (out.ok()) path = core::trim(out.out);
  }
  writeJSON(res, 200, ordered_json{{"path", path}});
}

// GET returns the stored key, or an empty string when there is none to show; POST replaces it.
void Server::Impl::apiKey(const Request& req, Response& res) {
  if (req.method == "GET") {
    return writeJSON(res, 200, ordered_json{{"key", readHostKey(opts.KeyFile)}});
  }
  if (req.method != "POST") return writeError(res, 405, "Method not allowed");
  std::string key;
  try {
    // An empty body is not valid JSON and throws here, which the handler below turns into a 400.
    // The literal null does parse and is accepted.
    auto body = nlohmann::json::parse(req.body);
    if (!body.is_object() && !body.is_null()) {
      return writeError(res, 400, "request body must be a JSON object with a key");
    }
    // A missing or null key leaves the string empty and is not an error, so {} and {"key": null}
    // both save an empty key. The contains test comes first because indexing a non-const object
    // would insert the key.
    if (body.is_object() && body.contains("key") && !body["key"].is_null()) {
      if (!body["key"].is_string()) return writeError(res, 400, "key must be a string");
      key = body["key"].get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return writeError(res, 400, e.what());
  }
  // Rewrites the whole file, even for an empty key. A guest marker in the old file is lost with
  // it, so the new key is read back as the user's own.
  if (auto ok = writeHostKey(opts.KeyFile, key); !ok) {
    return writeError(res, 500, ok.error().message());
  }
  writeJSON(res, 200, ordered_json{{"status", "ok"}});
}

void Server::Impl::dashboardPage(const Request&, Response& res) {
  // Uses the same test as selectDir, so the page is told about a folder dialog exactly where that
  // route can open one.
  auto html = RenderGUI(opts.VornexEnabled, hasFolderDialog(opts.OS));
  if (!html) return writeError(res, 500, html.error().message());
  writeHTML(res, std::move(*html));
}

void Server::Impl::leaderboardPage(const Request& req, Response& res) {
  if (req.path != "/") return writeError(res, 404, "404 page not found");
  // The request's filter narrows the rows alone; the statistics and the price status are asked for
  // without it. If one of the three queries fails, the whole page is a 500 and not a partial one.
  auto rows = db.Leaderboard(life, filterFrom(req));
  if (!rows) return writeError(res, 500, rows.error().message());
  auto stats = db.LeaderboardStats(life);
  if (!stats) return writeError(res, 500, stats.error().message());
  auto prices =
      db.LatestPriceStatus(life, std::chrono::system_clock::now(), std::chrono::hours(24));
  if (!prices) return writeError(res, 500, prices.error().message());
  auto html = renderLeaderboardPage(*rows, *stats, *prices);
  if (!html) return writeError(res, 500, html.error().message());
  writeHTML(res, std::move(*html));
}

// The terminal widget's and the charts' files, served from the program so that
// the pages need no other host.
void Server::Impl::asset(const Request& req, Response& res) {
  // Strips the prefix: "/assets/charts.js" becomes "charts.js". The route must guarantee that the
  // path starts with the prefix, since substr throws on a shorter path. The view points into the
  // request's path and is used only during this call.
  std::string_view name = std::string_view(req.path).substr(std::string_view(kAssetPrefix).size());
  auto bytes = webFile(name);
  if (!bytes) return writeError(res, 404, "404 page not found");
  // The type follows from the file's ending and has to be right: with nosniff set below, browsers
  // refuse a script or style sheet sent under another type. A new kind of asset needs its own case
  // here.
  std::string_view type = name.ends_with(".css")  ? "text/css; charset=utf-8"
                          : name.ends_with(".js") ? "text/javascript; charset=utf-8"
                                                  : "application/octet-stream";
  res.status = 200;
  res.set_content(std::string(*bytes), std::string(type));
  res.set_header("X-Content-Type-Options", "nosniff");
  // Lets a browser keep a copy but makes it ask again before using it, so a page does not run with
  // files from an earlier build of the program.
  res.set_header("Cache-Control", "no-cache");
}

}  // namespace korvanta::server
