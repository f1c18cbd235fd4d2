/*
 * Splits and joins host:port addresses, refuses to bind anything but a loopback address, and
 * decides which Host headers the server answers to. The bind check runs the address through the
 * splitter and then the loopback test. The list of allowed authorities is built once for a bound
 * host and port and later compared with request headers, so both sides are lowercased and carry a
 * port.
 */
#include "server/bind.h"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <algorithm>
#include <array>

#include "core/strings.h"

namespace korvanta::server {

namespace {

core::Error addrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return core::Error(std::string(why));
  return core::errorf("address {}: {}", addr, why);
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Splits at the last colon. "[::1]:80" gives "::1" and "80", while a bare "::1" is refused because
// its host part would still hold a colon. The host or port may come back empty and the port is not
// checked to be a number; callers must do that.
core::Result<HostPort> splitHostPort(std::string_view hp) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return core::fail(addrError(hp, kMissingPort));
  HostPort out;
  size_t j = 0, k = 0;
  // Finding a colon has shown that hp is not empty, so its first character can be read.
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return core::fail(addrError(hp, "missing ']' in address"));
    if (end + 1 == hp.size()) return core::fail(addrError(hp, kMissingPort));
    // The closing bracket must be followed directly by the last colon: "[::1]:80:90" has too many
    // colons, and "[::1]x:80" counts as a missing port.
    if (end + 1 != i) {
      return core::fail(addrError(hp, hp[end + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    out.host = std::string(hp.substr(1, end - 1));
    // The searches for stray brackets below start past the pair already accepted; without brackets
    // both start at 0.
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hp.substr(0, i));
    if (out.host.find(':') != std::string::npos) return core::fail(addrError(hp, kTooManyColons));
  }
  if (hp.substr(j).find('[') != std::string_view::npos) {
    return core::fail(addrError(hp, "unexpected '[' in address"));
  }
  if (hp.substr(k).find(']') != std::string_view::npos) {
    return core::fail(addrError(hp, "unexpected ']' in address"));
  }
  out.port = std::string(hp.substr(i + 1));
  return out;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // fmt rather than operator+: GCC 12 at -O3 takes the chained string
  // concatenation for an overlapping copy (-Wrestrict).
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool isLoopbackHost(std::string_view host) {
  if (core::equalFold(host, "localhost")) return true;
  std::string ip(host);
  // inet_pton() does not accept a zone, so "::1%lo" is cut to "::1" first.
  if (size_t pct = ip.rfind('%'); pct != std::string::npos && pct != 0) ip.resize(pct);
  std::array<unsigned char, 16> buf{};
  if (inet_pton(AF_INET, ip.c_str(), buf.data()) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, ip.c_str(), buf.data()) != 1) return false;
  constexpr std::array<unsigned char, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
  if (buf == kLoopback6) return true;
  // An IPv4 address written in its IPv6 form (::ffff:127.0.0.1).
  bool mapped =
      std::all_of(buf.begin(), buf.begin() + 10, [](unsigned char b) { return b == 0; }) &&
      buf[10] == 0xff && buf[11] == 0xff;
  return mapped && buf[12] == 127;
}

core::Status validateLoopbackBind(std::string_view address) {
  std::string addr = core::trim(address);
  auto refuse = [&](std::string_view reason) {
    return core::fail(core::errorf(
        "refusing non-loopback bind {}: {}\nWarning: Korvanta exposes unauthenticated "
        "machine-control APIs.\nTip: use --addr 127.0.0.1:<port> or --addr '[::1]:<port>'; for "
        "remote access, keep the loopback bind and use an SSH tunnel",
        core::quote(addr), reason));
  };
  auto hp = splitHostPort(addr);
  if (!hp) return refuse("invalid host:port address: " + hp.error().message());
  // ":8080" splits without error into an empty host, which would listen on all interfaces.
  if (core::trim(hp->host).empty()) {
    return refuse("wildcard binds expose Korvanta on every network interface");
  }
  if (hp->port.empty()) return refuse("a numeric port is required");
  // The digit test comes first so that signs and service names such as "http" are refused. Port 0
  // is accepted.
  auto port = allDigits(hp->port) ? core::parseInt(hp->port) : std::nullopt;
  if (!port || *port > 65535) return refuse("port must be a number between 0 and 65535");
  if (!isLoopbackHost(hp->host)) return refuse("the host is not a loopback address");
  return {};
}

std::vector<std::string> allowedAuthorities(std::string_view boundHost, int port) {
  std::string p = std::to_string(port);
  std::vector<std::string> out = {core::toLower(joinHostPort(boundHost, p)), "localhost:" + p,
                                  "127.0.0.1:" + p, "[::1]:" + p};
  // The bound host is often one of the fixed names, and unique() drops only neighbouring
  // duplicates, so the list is sorted first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool authorityAllowed(std::string_view hostHeader, const std::vector<std::string>& allowed) {
  std::string h = core::toLower(core::trim(hostHeader));
  if (h.empty()) return false;
  // Browsers leave the port out when it is the scheme's default.
  bool hasPort = h.back() != ']' && h.find(':') != std::string::npos &&
                 (h.front() != '[' || h.find("]:") != std::string::npos);
  // "localhost" becomes "localhost:80" and so matches only a server on port 80. "[::1]" also
  // counts as having no port, since its colons lie inside the brackets.
  if (!hasPort) h += ":80";
  return std::find(allowed.begin(), allowed.end(), h) != allowed.end();
}

}  // namespace korvanta::server
