// Who may use the routes that matter. Every local user can reach a loopback
// port and every web page can send requests to one, so the routes that read a
// secret, start a process, a download, a benchmark or an outbound request, or
// change a file answer only to whoever holds the launch token: the secret the
// command made at start (or took from its setting) and printed in the address
// it opened. The browser keeps it as a cookie no script can read and no other
// site can send.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace korvanta::server {

// A fresh launch token: 256 bits from the operating system, as hex (safe in a
// URL and a cookie as it is).
core::Result<std::string> newLaunchToken();

// A token given by the user (the setting) must be long enough to guess no
// better than the ones made here, and travel in a URL and a cookie unchanged:
// at least 32 of the characters A-Z a-z 0-9 - . _ ~.
core::Status checkLaunchToken(std::string_view token);

// Compares in time that depends only on the lengths, so that answer times do
// not reveal how much of a guess was right.
bool tokensEqual(std::string_view given, std::string_view token);

// The cookie that carries the token for the server on port: one name per port,
// so that two dashboards on one host keep their own.
std::string tokenCookieName(int port);
// The Set-Cookie value for a request that proved the token.
std::string tokenCookie(int port, std::string_view token);
// The value of cookie name in a Cookie header; "" when absent.
std::string cookieValue(std::string_view header, std::string_view name);

// The answer without it (401).
inline constexpr std::string_view kNoTokenMessage =
    "unauthorized: open the address that `korvanta gui` printed (or `korvanta serve`; "
    "the token also works as Authorization: Bearer TOKEN)";

}  // namespace korvanta::server
