// The orchestration's own network and GPU checks: hub reachability, a free
// loopback port for the managed server, and the most loaded GPU.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "bench/run.h"
#include "core/files.h"
#include "core/process.h"
#include "core/strings.h"

namespace korvanta::bench {

namespace {

// Owns one descriptor and closes it on every return path. A negative value means socket() failed,
// and then nothing is closed.
class SocketFD {
 public:
  explicit SocketFD(int fd) : fd_(fd) {}
  ~SocketFD() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, perhaps after the number had been reused for
  // another file.
  SocketFD(const SocketFD&) = delete;
  SocketFD& operator=(const SocketFD&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Tries one resolved address. The socket is non-blocking, so connect() returns at once and poll()
// bounds the wait; a blocking connect would wait as long as the system's own limit.
bool connectWithin(const addrinfo* ai, std::chrono::milliseconds timeout) {
  SocketFD s(
      ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
  if (s.get() < 0) return false;
  int rc = ::connect(s.get(), ai->ai_addr, ai->ai_addrlen);
  if (rc == 0) return true;
  // EINPROGRESS means the handshake is under way; other errors are final for this address.
  if (errno != EINPROGRESS) return false;
  pollfd p{s.get(), POLLOUT, 0};
  int n;
  // A signal that interrupts poll() says nothing about the connection, so the wait is taken up
  // again.
  do {
    n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  // Zero is a timeout, a negative value a failed poll().
  if (n <= 0) return false;
  // A refused connection also makes the socket writable, so POLLOUT alone proves nothing. SO_ERROR
  // holds the outcome: 0 when connected, otherwise an error such as ECONNREFUSED.
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return false;
  return soErr == 0;
}

// Reduces a hub URL to host and port. An empty setting gives the fallback host and 443; an http
// URL for "mirror" gives port 80, and "mirror:8080" gives 8080 whatever the scheme. A port that is
// not a number leaves the scheme's default in place.
HubAddress addressOfURL(const std::string& url, const std::string& fallbackHost) {
  HubAddress a{fallbackHost, 443};
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    if (core::equalFold(rest.substr(0, scheme), "http")) a.port = 80;
    rest.remove_prefix(scheme + 3);
  }
  // Cut the path off before looking for '@' or ':', since both may also occur in a path or query.
  // Without a delimiter the whole rest is kept.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // User info goes before the port is split off, because "user:password@" has a colon of its own.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.empty()) return a;
  std::string_view host = rest;
  // In a bracketed IPv6 address the colons inside belong to the host; only one right after ']'
  // starts a port.
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return a;
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() == ':') {
      if (auto p = core::parseInt(rest.substr(1))) a.port = static_cast<int>(*p);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    if (auto p = core::parseInt(rest.substr(colon + 1))) a.port = static_cast<int>(*p);
  }
  a.host = std::string(host);
  return a;
}

// The port stays text here; callers that need the number parse it and check its range themselves.
struct HostPort {
  std::string host;
  std::string port;
};

// net.SplitHostPort.
core::Result<HostPort> splitHostPort(const std::string& addr) {
  auto bad = [&](std::string_view why) {
    return core::fail(core::errorf("address {}: {}", addr, why));
  };
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos) return bad("missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return bad("missing port in address");
    // For "[::1]:8000" the bracket closes at index 4, so the host is the 3 characters from index
    // 1, "::1", and the port starts at index 6.
    return HostPort{addr.substr(1, close - 1), addr.substr(close + 2)};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return bad("missing port in address");
  // An IPv6 address without brackets is refused: in "::1:8000" nothing tells whether 8000 is a
  // port or part of the address.
  if (addr.find(':') != colon) return bad("too many colons in address");
  return HostPort{addr.substr(0, colon), addr.substr(colon + 1)};
}

// Reverses splitHostPort: a host with a colon gets its brackets back, so the result can be split
// again.
std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// Binds a listener on host:port; the port the system gave, or the bind error.
// No SO_REUSEADDR: llama.cpp's HTTP library binds with SO_REUSEPORT alone and is
// refused while the port still has connections in TIME-WAIT, so such a port
// must count as taken here too, or the engine fails to start where the check
// promised a free port. Every engine that sets SO_REUSEADDR binds where this does.
core::Result<int> tryListen(const std::string& host, int port) {
  // Large enough for either address family. It starts zeroed, so the fields not set below are
  // zero.
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  // inet_pton reads numeric addresses only, so "localhost" is mapped by hand. Other names fail
  // below as invalid; nothing is looked up in DNS.
  const std::string ip = core::equalFold(host, "localhost") ? "127.0.0.1" : host;
  if (ip.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) != 1) {
      return core::fail(core::errorf("invalid address {}", ip));
    }
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) != 1) {
      return core::fail(core::errorf("invalid address {}", ip));
    }
    len = sizeof(sockaddr_in);
  }
  // The listener lives only as long as this call. On return the port is released again, so that
  // the engine can bind it.
  SocketFD s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return core::fail(core::errorf("socket: {}", core::errnoText(errno)));
  const std::string where = joinHostPort(ip, std::to_string(port));
  // The backlog of 1 is enough, as no connection is ever accepted here.
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s.get(), 1) != 0) {
    return core::fail(core::errorf("listen tcp {}: bind: {}", where, core::errnoText(errno)));
  }
  // With port 0 the system picks the port at bind time, and only getsockname tells which one. The
  // answer is in network byte order, hence ntohs.
  sockaddr_storage got{};
  socklen_t gotLen = sizeof got;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&got), &gotLen) != 0) {
    return core::fail(core::errorf("getsockname: {}", core::errnoText(errno)));
  }
  if (got.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port);
}

bool isLoopbackIP(const std::string& host) {
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

bool checkHubConnectivity(const std::string& host, int port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  // Asks for IPv4 and IPv6 addresses alike; a host counts as reachable as soon as one of them
  // connects.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A name that does not resolve counts as unreachable. There is no list to free in that case.
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  for (addrinfo* ai = res; ai != nullptr && !ok; ai = ai->ai_next) ok = connectWithin(ai, timeout);
  ::freeaddrinfo(res);
  return ok;
}

bool isLoopbackEndpoint(std::string_view endpoint) {
  std::string_view rest = core::trimView(endpoint);
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(rest.substr(1, close - 1));
  } else {
    // Without a port rfind gives npos and substr keeps the whole text, so "localhost" and
    // "localhost:8000" give the same host.
    host = std::string(rest.substr(0, rest.rfind(':')));
  }
  return core::equalFold(host, "localhost") || isLoopbackIP(host);
}

HubAddress huggingFaceHubAddress(const settings::Settings& s) {
  return addressOfURL(s.huggingFaceEndpoint, "huggingface.co");
}

HubAddress modelScopeHubAddress(const settings::Settings& s) {
  return addressOfURL(s.modelScopeEndpoint, "modelscope.cn");
}

// Tests by really binding and listening, then letting go. A host that is neither numeric nor
// "localhost" therefore gives false.
bool portFreeForEngine(const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp) return false;
  auto port = core::parseInt(hp->port);
  // The range is checked before the cast to 16 bits, where 65537 would otherwise turn into port 1.
  if (!port || *port < 0 || *port > 65535) return false;
  return tryListen(hp->host, static_cast<int>(*port)).has_value();
}

// Only the TCP handshake is tested; no request is sent, so a server that accepts but is still
// loading counts as answering.
bool serverAnswersAt(const std::string& address, std::chrono::milliseconds timeout) {
  auto hp = splitHostPort(address);
  if (!hp) return false;
  auto port = core::parseInt(hp->port);
  // Unlike the bind check, this refuses port 0, which names no port one could connect to.
  if (!port || *port <= 0 || *port > 65535) return false;
  return checkHubConnectivity(hp->host, static_cast<int>(*port), timeout);
}

core::Result<std::string> findAvailableLoopbackAddr(const std::string& preferred) {
  auto hp = splitHostPort(preferred);
  if (!hp) {
    return core::fail(
        core::wrap(hp.error(), "invalid preferred address {}", core::quote(preferred)));
  }
  // Checked before any bind, so a non-loopback host is refused even when its port is free.
  if (!core::equalFold(hp->host, "localhost") && !isLoopbackIP(hp->host)) {
    return core::fail(
        core::errorf("managed server host {} is not loopback", core::quote(hp->host)));
  }
  if (portFreeForEngine(preferred)) return preferred;
  auto got = tryListen(hp->host, 0);
  if (!got) {
    return core::fail(
        core::wrap(got.error(), "find a free loopback port after {} was unavailable", preferred));
  }
  return joinHostPort(hp->host, std::to_string(*got));
}

// Picks the visible GPU with the smallest share of free memory, not the smallest amount. With 6144
// of 24576 MiB free (0.25) against 20480 of 24576 (0.83), the first wins and is reported as 6 of
// 24 GiB.
core::Result<gpuMemoryStatus> parseNVIDIAMemoryRows(std::string_view csv,
                                                    const std::optional<std::string>& visible) {
  // Unset and empty differ: unset lets every GPU through, while a set but blank value leaves this
  // list empty, hides them all and ends in the error below.
  std::vector<std::string> allowed;
  if (visible) {
    for (const auto& part : core::split(*visible, ",")) {
      if (auto t = core::trim(part); !t.empty()) allowed.push_back(t);
    }
  }
  auto isVisible = [&](const std::string& index, const std::string& uuid) {
    if (!visible) return true;
    for (const auto& a : allowed) {
      // Entries match by exact index or full UUID; a shortened UUID matches nothing.
      if (a == index || a == uuid) return true;
    }
    return false;
  };
  std::optional<gpuMemoryStatus> best;
  double bestRatio = std::numeric_limits<double>::infinity();
  for (const auto& line : core::split(csv, "\n")) {
    auto cells = core::split(line, ",");
    // Skips the empty piece after the last newline and any other line without exactly four cells.
    if (cells.size() != 4) continue;
    for (auto& c : cells) c = core::trim(c);
    if (!isVisible(cells[0], cells[1])) continue;
    auto freeMiB = core::parseDouble(cells[2]);
    auto totalMiB = core::parseDouble(cells[3]);
    // A row without usable numbers is passed over instead of failing the probe; the check for a
    // positive total also keeps the division valid.
    if (!freeMiB || !totalMiB || *totalMiB <= 0) continue;
    double ratio = *freeMiB / *totalMiB;
    // The strict comparison keeps the earlier row when two GPUs are equally loaded.
    if (!best || ratio < bestRatio) {
      bestRatio = ratio;
      best = gpuMemoryStatus{"cuda:" + cells[0], *freeMiB / 1024, *totalMiB / 1024};
    }
  }
  if (!best) return core::fail(core::Error("nvidia-smi returned no visible GPU memory rows"));
  return *best;
}

core::Result<gpuMemoryStatus> probeNVIDIAMemory(const core::Context& ctx,
                                                const std::optional<std::string>& visible) {
  core::Command cmd;
  cmd.program = "nvidia-smi";
  // The column order is what parseNVIDIAMemoryRows expects in cells 0 to 3. Without "nounits" the
  // memory cells would carry a unit after the number.
  cmd.args = {"--query-gpu=index,uuid,memory.free,memory.total", "--format=csv,noheader,nounits"};
  auto out = core::run(ctx, cmd);
  if (!out.ok()) return core::fail(out.status.error());
  return parseNVIDIAMemoryRows(out.out, visible);
}

}  // namespace korvanta::bench
