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
core::Result<std::string> RenderGUI(bool vornexEnabled);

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

// Splits a log piece into its non-empty lines ("\r\n" and lone "\r" end a line
// too), as the run stream sends them.
std::vector<std::string> logLines(std::string_view piece);

}  // namespace korvanta::server
