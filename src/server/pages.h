// The server's pages and the text helpers of its source files, apart from
// internal.h: the files and tests that only render and format text do not
// compile the HTTP library. Not part of the interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "store/store.h"

namespace korvanta::server {

// The leaderboard page ("/") and the dashboard page ("/gui"), from the embedded
// templates; an error only when the templates did not parse.
core::Result<std::string> renderLeaderboardPage(const std::vector<store::LeaderboardRow>& rows,
                                                const store::LeaderboardStats& stats,
                                                const store::PriceStatus& prices);
// The dashboard's Browse button is there only with folderDialog: where the
// system has no folder dialog the button would do nothing.
core::Result<std::string> RenderGUI(bool vornexEnabled, bool folderDialog = false);

// The leaderboard page's value formats: "unavailable" for an absent amount,
// else "$%.4f" (money) or "%.2f" (number); the price cache note; RFC 3339 time
// or "unknown" for the zero time.
std::string money(const std::optional<double>& v);
std::string number(const std::optional<double>& v);
std::string priceNote(const store::PriceStatus& s);
std::string formatTime(core::SystemTime t);

// An embedded file by name ("xterm/xterm.js", "dashboard.html", ...).
std::optional<std::string_view> webFile(std::string_view name);

// "<" -> "&lt;" and friends, for text placed in HTML.
std::string escapeHTML(std::string_view text);

// One line of the live log. A line ended by a lone carriage return (a progress
// bar, a spinner) replaces the one before it on a terminal, and is sent so that
// the page can do the same.
struct LogLine {
  std::string text;  // valid UTF-8
  bool replaces = false;
  bool operator==(const LogLine&) const = default;
};

// The non-empty lines of a log piece, as the run stream sends them: "\n" and
// "\r\n" end a line, a lone "\r" ends a replacing line, text after the last end
// is a line of its own.
std::vector<LogLine> logLines(std::string_view piece);

}  // namespace korvanta::server
