// Where the local server may listen and which names a request may use to reach
// it. The HTTP API controls the machine without authentication, so it listens on
// loopback only; a browser page from elsewhere can still reach loopback, which
// is why requests are also checked for the name they were sent to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvanta::server {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port" like the standard network
// libraries do; errors read "address ADDR: missing port in address" and the
// like.
core::Result<HostPort> splitHostPort(std::string_view hostport);

// "host:port", with brackets around a host that contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

// "localhost" in any case, or an IPv4/IPv6 literal in the loopback range; an
// IPv6 zone ("::1%lo") is ignored.
bool isLoopbackHost(std::string_view host);

// Refuses every address that is not host:port on loopback, with the reason and
// the advice the user needs.
core::Status validateLoopbackBind(std::string_view address);

// The authorities ("host:port") a request may name in its Host header for a
// server listening on boundHost:port: the bound host as given, localhost,
// 127.0.0.1 and [::1]. Lower-cased.
std::vector<std::string> allowedAuthorities(std::string_view boundHost, int port);

// Whether a Host header value names one of the allowed authorities (letters
// compared without case; no port means port 80).
bool authorityAllowed(std::string_view hostHeader, const std::vector<std::string>& allowed);

}  // namespace korvanta::server
