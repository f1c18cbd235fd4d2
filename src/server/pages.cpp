// Plain stand-ins for the two dashboard pages until the full pages are built
// into the program: the leaderboard as a server-rendered table and a dashboard
// page that points at the JSON API. Every value from the store is escaped.
#include <fmt/format.h>

#include "core/strings.h"
#include "core/time.h"
#include "server/internal.h"

namespace korvanta::server {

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

namespace {

constexpr std::string_view kHead =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>{}</title>\n"
    "<style>body{{font-family:system-ui,sans-serif;margin:2rem;}}"
    "table{{border-collapse:collapse;}}td,th{{border:1px solid #ccc;padding:.3rem .6rem;"
    "text-align:left;}}</style>\n</head>\n<body>\n";

std::string money(const std::optional<double>& v) {
  return v ? fmt::format("${:.4f}", *v) : std::string("unavailable");
}

}  // namespace

std::string renderLeaderboardPage(const std::vector<store::LeaderboardRow>& rows,
                                  const store::LeaderboardStats& stats,
                                  const store::PriceStatus& prices) {
  std::string html = fmt::format(kHead, "Korvanta Leaderboard");
  html += "<h1>Korvanta Local Leaderboard</h1>\n";
  html += fmt::format("<p>Benchmarks: {} &middot; Hosts: {} &middot; Best profit / hour: {}</p>\n",
                      stats.BenchmarkCount, stats.HostCount, money(stats.BestProfitHour));
  std::string priceNote = !prices.Available ? "no cached prices"
                          : prices.Fresh
                              ? "prices updated " + core::formatRFC3339(prices.UpdatedAt)
                              : "stale prices from " + core::formatRFC3339(prices.UpdatedAt);
  html += "<p>" + escapeHTML(priceNote) + "</p>\n";
  if (rows.empty()) {
    html += "<p>No local benchmarks found. Start one!</p>\n";
  } else {
    html +=
        "<table>\n<tr><th>Date</th><th>Model</th><th>Engine</th><th>Quant</th><th>GPU</th>"
        "<th>TPS</th><th>Profit / Hour</th></tr>\n";
    for (const auto& r : rows) {
      html += fmt::format(
          "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{:.2f}</td>"
          "<td>{}</td></tr>\n",
          escapeHTML(core::formatRFC3339(r.CreatedAt).substr(0, 10)), escapeHTML(r.ModelID),
          escapeHTML(r.EngineName), escapeHTML(r.Quantization), escapeHTML(r.GPUModel),
          r.TokensPerSecond, money(r.ProfitPerHour));
    }
    html += "</table>\n";
  }
  html += "<p><a href=\"/gui\">Dashboard</a></p>\n</body>\n</html>\n";
  return html;
}

std::string renderDashboardPage() {
  std::string html = fmt::format(kHead, "Korvanta Dashboard");
  html +=
      "<h1>Korvanta Dashboard</h1>\n"
      "<p>The local API is running. <a href=\"/\">Leaderboard</a></p>\n"
      "<ul>\n"
      "<li><a href=\"/api/v1/doctor\">Environment check</a></li>\n"
      "<li><a href=\"/api/v1/doctor/network\">Network check</a></li>\n"
      "<li><a href=\"/api/v1/fit\">Fit table</a></li>\n"
      "<li><a href=\"/api/v1/leaderboard\">Leaderboard rows</a></li>\n"
      "</ul>\n</body>\n</html>\n";
  return html;
}

}  // namespace korvanta::server
