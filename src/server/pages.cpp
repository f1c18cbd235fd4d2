// The two dashboard pages, carried inside the program as templates and parsed
// once: the server-rendered leaderboard at "/" and the single-page dashboard at
// "/gui", plus the terminal widget files the dashboard loads from this server.
#include "server/pages.h"

#include <fmt/core.h>

#include <cmath>
#include <mutex>
#include <span>
#include <utility>

#include "core/time.h"
#include "server/template.h"

namespace korvanta::server {

// The generated table of embedded files (name -> bytes).
std::span<const std::pair<std::string_view, std::string_view>> embeddedWebFiles();

// Works in one pass over the bytes, so the ampersand of an entity it has just written is not
// escaped again: "R&D" becomes "R&amp;D" once. Bytes of multi-byte UTF-8 characters never equal
// one of the five cases and pass through unchanged. Both quote characters are covered, so the
// result also fits inside a quoted attribute value.
std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string money(const std::optional<double>& v) {
  if (!v) return "unavailable";
  // A loss reads "-$0.0643", the sign before the currency; one that rounds to
  // nothing has no sign.
  std::string digits = fmt::format("{:.4f}", std::abs(*v));
  // The sign is decided on the rounded digits, not on the value alone: -0.00004 formats as
  // "0.0000" and gives "$0.0000", while -0.00006 formats as "0.0001" and gives "-$0.0001".
  bool negative = *v < 0 && digits != "0.0000";
  return (negative ? "-$" : "$") + digits;
}

std::string number(const std::optional<double>& v) {
  return v ? fmt::format("{:.2f}", *v) : std::string("unavailable");
}

std::string priceNote(const store::PriceStatus& s) {
  // Without a cache neither Fresh nor UpdatedAt is looked at.
  if (!s.Available) return "OpenRouter price cache unavailable.";
  return fmt::format("OpenRouter price cache {}. Last updated {}.", s.Fresh ? "fresh" : "stale",
                     formatTime(s.UpdatedAt));
}

std::string formatTime(core::SystemTime t) {
  // A default-constructed time stands for "never set", so it is caught before formatting, which
  // would print it as a real date.
  return t == core::SystemTime{} ? std::string("unknown") : core::formatRFC3339(t);
}

// Linear search for an exact, case-sensitive name. The view refers to the table's own bytes, and
// nullopt keeps a missing file apart from an empty one.
std::optional<std::string_view> webFile(std::string_view name) {
  for (const auto& [n, bytes] : embeddedWebFiles()) {
    if (n == name) return bytes;
  }
  return std::nullopt;
}

namespace {

struct Pages {
  Template leaderboard;
  Template dashboard;
};

core::Result<Pages> parsePages() {
  Pages p;
  // Each name is paired with a pointer to its member, so the loop fills p itself. The first page
  // that is missing or does not parse ends the loop, and the half-filled p is never returned.
  for (auto [name, slot] :
       {std::pair{"leaderboard.html", &p.leaderboard}, std::pair{"dashboard.html", &p.dashboard}}) {
    auto text = webFile(name);
    if (!text) return core::fail(core::errorf("page {} is not in the program", name));
    auto t = Template::Parse(name, *text);
    if (!t) return core::fail(t.error());
    *slot = std::move(*t);
  }
  return p;
}

// Parsed on first use, which the commands make the program's start.
const core::Result<Pages>& pages() {
  // A function-local static is initialised once even when several threads arrive together. A
  // failure is kept as well: there is no second attempt, and every later render returns the same
  // error.
  static const core::Result<Pages> parsed = parsePages();
  return parsed;
}

// Turns one row into text under the keys given to the leaderboard template. Formats without
// decimals round, so 23.6 becomes "24 GB"; absent amounts come out of money as "unavailable".
TemplateData rowData(const store::LeaderboardRow& r) {
  TemplateData d;
  d.values = {
      {"ID", r.ID},
      {"GPU", r.GPUModel},
      {"VRAM", fmt::format("{:.0f} GB", r.VRAMGBPerGPU)},
      {"Model", r.ModelID},
      {"Quant", r.Quantization},
      {"Engine", r.EngineName},
      {"Source", r.ModelSource},
      {"TPS", fmt::format("{:.2f}", r.TokensPerSecond)},
      {"RPS", fmt::format("{:.2f}", r.RequestsPerSecond)},
      {"TTFT", fmt::format("{:.0f}", r.TimeToFirstTokenMS)},
      {"P50", fmt::format("{:.0f}", r.LatencyP50MS)},
      {"P95", fmt::format("{:.0f}", r.LatencyP95MS)},
      {"Tokens", fmt::format("{} in / {} out", r.InputTokens, r.OutputTokens)},
      {"Concurrency", std::to_string(r.Concurrency)},
      {"Runs", std::to_string(r.Repetitions)},
      {"Revenue", money(r.RevenuePerHour)},
      {"Profit", money(r.ProfitPerHour)},
      {"PullCommand", r.ModelPullCommand},
      {"StartCommand", r.StartCommand},
      {"Submitted", formatTime(r.CreatedAt)},
      {"Counters", r.ServerCounters.empty() ? "not checked" : r.ServerCounters},
  };
  return d;
}

}  // namespace

// Forces the shared parse and reports its error, so a caller can learn of a broken template before
// any page is requested.
core::Status ParsePages() {
  const auto& p = pages();
  if (!p) return core::fail(core::wrap(p.error(), "parse dashboard pages"));
  return {};
}

core::Result<std::string> renderLeaderboardPage(const std::vector<store::LeaderboardRow>& rows,
                                                const store::LeaderboardStats& stats,
                                                const store::PriceStatus& prices) {
  const auto& p = pages();
  if (!p) return core::fail(p.error());
  TemplateData d;
  d.values = {{"BenchmarkCount", std::to_string(stats.BenchmarkCount)},
              {"HostCount", std::to_string(stats.HostCount)},
              {"BestProfitHour", money(stats.BestProfitHour)},
              {"BestTokensSecond", number(stats.BestTokensSecond)},
              {"PriceNote", priceNote(prices)}};
  // Indexing creates the list even when there are no rows, so "Rows" is always present; rows keep
  // the order they were passed in.
  auto& list = d.lists["Rows"];
  for (const auto& r : rows) list.push_back(rowData(r));
  d.flags["Empty"] = rows.empty();
  return p->leaderboard.Execute(d);
}

core::Result<std::string> RenderGUI(bool vornexEnabled, bool folderDialog) {
  const auto& p = pages();
  if (!p) return core::fail(p.error());
  TemplateData d;
  // Both flags are stored even when false, so their keys are always present.
  d.flags["VornexEnabled"] = vornexEnabled;
  d.flags["FolderDialog"] = folderDialog;
  return p->dashboard.Execute(d);
}

}  // namespace korvanta::server
