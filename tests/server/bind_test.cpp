// Where the server may listen, and the names a request may use for it.
#include "server/bind.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api_fixture.h"
#include "core/strings.h"

namespace korvanta::server::testing {
namespace {

// Runs each address through validateLoopbackBind. Only the first line of a refusal is compared
// here, because the warning and tip that follow it are the same whatever the reason; FullMessage
// pins those.
TEST(LoopbackBind, Reasons) {
  struct Case {
    std::string addr, reason;  // reason empty: accepted
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", ""},
      {"127.0.0.1:0", ""},
      {"  127.0.0.1:65535 ", ""},
      {"localhost:9000", ""},
      {"LocalHost:9000", ""},
      {"[::1]:8080", ""},
      {"[::1%lo]:8080", ""},
      {"127.8.9.10:80", ""},
      {"[::ffff:127.0.0.1]:80", ""},
      {"0.0.0.0:8080", "the host is not a loopback address"},
      {"[::]:8080", "the host is not a loopback address"},
      {"192.168.1.10:8080", "the host is not a loopback address"},
      {"example.com:80", "the host is not a loopback address"},
      {"127.0.0.01:80", "the host is not a loopback address"},
      {"[%lo]:80", "the host is not a loopback address"},
      {":8080", "wildcard binds expose Korvanta on every network interface"},
      {" :8080", "wildcard binds expose Korvanta on every network interface"},
      {"[ ]:8080", "wildcard binds expose Korvanta on every network interface"},
      {"127.0.0.1:", "a numeric port is required"},
      {"127.0.0.1:70000", "port must be a number between 0 and 65535"},
      {"127.0.0.1:-1", "port must be a number between 0 and 65535"},
      {"127.0.0.1:+80", "port must be a number between 0 and 65535"},
      {"127.0.0.1:http", "port must be a number between 0 and 65535"},
      {"127.0.0.1:99999999999999999999999", "port must be a number between 0 and 65535"},
      {"127.0.0.1", "invalid host:port address: address 127.0.0.1: missing port in address"},
      {"", "invalid host:port address: missing port in address"},
      {"::1:8080", "invalid host:port address: address ::1:8080: too many colons in address"},
      {"[::1]8080", "invalid host:port address: address [::1]8080: missing port in address"},
      {"[::1:8080", "invalid host:port address: address [::1:8080: missing ']' in address"},
      {"[::1]:80]:1", "invalid host:port address: address [::1]:80]:1: too many colons in address"},
      {"a[b:80", "invalid host:port address: address a[b:80: unexpected '[' in address"},
      {"ab]:80", "invalid host:port address: address ab]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::quote(c.addr));
    auto s = validateLoopbackBind(c.addr);
    if (c.reason.empty()) {
      EXPECT_TRUE(s) << s.error().message();
      continue;
    }
    ASSERT_FALSE(s);
    // The message quotes the trimmed address, so " :8080" is reported as ":8080".
    std::string head = "refusing non-loopback bind " + core::quote(core::trim(c.addr)) + ": ";
    EXPECT_EQ(s.error().message().substr(0, s.error().message().find('\n')), head + c.reason);
  }
}

TEST(LoopbackBind, FullMessage) {
  auto s = validateLoopbackBind("0.0.0.0:8080");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "refusing non-loopback bind \"0.0.0.0:8080\": the host is not a loopback address\n"
            "Warning: Korvanta exposes unauthenticated machine-control APIs.\n"
            "Tip: use --addr 127.0.0.1:<port> or --addr '[::1]:<port>'; for remote access, keep "
            "the loopback bind and use an SSH tunnel");
}

TEST(Authority, AllowedNames) {
  // The comparison covers order and count: the host is lowercased and, being one of the three
  // standard names already, adds no fourth entry.
  auto allowed = allowedAuthorities("LOCALHOST", 8080);
  EXPECT_EQ(allowed, (std::vector<std::string>{"127.0.0.1:8080", "[::1]:8080", "localhost:8080"}));
  struct Case {
    std::string host;
    int port;
    std::string header;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 8080, "127.0.0.1:8080", true},
      {"127.0.0.1", 8080, " Localhost:8080 ", true},
      {"127.0.0.1", 8080, "[::1]:8080", true},
      {"127.0.0.1", 8080, "127.0.0.1", false},
      {"127.0.0.1", 80, "127.0.0.1", true},
      {"127.0.0.1", 80, "[::1]", true},
      {"127.0.0.2", 8080, "127.0.0.2:8080", true},
      {"127.0.0.1", 8080, "127.0.0.2:8080", false},
      {"::1", 8080, "[::1]:8080", true},
      {"::1", 8080, "::1:8080", false},
      {"127.0.0.1", 8080, "", false},
      {"127.0.0.1", 8080, "evil.example:8080", false},
      {"127.0.0.1", 8080, "127.0.0.1:8080@evil.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.header);
    EXPECT_EQ(authorityAllowed(c.header, allowedAuthorities(c.host, c.port)), c.ok);
  }
}

// Opening an IPv6 socket can succeed on a machine that has no ::1 address, so the check also binds
// to it.
bool ipv6LoopbackAvailable() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // Zeroing the structure leaves the port 0, so the kernel picks a free one and the bind cannot
  // fail over a port in use.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(Listen, LoopbackNamesStartAndOthersAreRefused) {
  {
    // The block ends this server, thread included, before the refused one is tried.
    Api api;
    api.start("localhost:0");
    EXPECT_EQ(api.get("/healthz").body, "ok\n");
    // Addr keeps the name it was given and fills in the real port in place of 0.
    EXPECT_TRUE(api.server().Addr().starts_with("localhost:"));
  }
  {
    auto db = store::DB::Open(core::Context::background(), ":memory:");
    ASSERT_TRUE(db);
    auto srv = New(*db, {});
    auto s = srv->Listen("0.0.0.0:0");
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("refusing non-loopback bind \"0.0.0.0:0\""));
    // A refused Listen leaves no address behind, and Serve then returns an error instead of
    // blocking.
    EXPECT_EQ(srv->Addr(), "");
    EXPECT_FALSE(srv->Serve(core::Context::background()));
  }
}

TEST(Listen, IPv6Loopback) {
  if (!ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  Api api;
  api.start("[::1]:0");
  std::string addr = api.server().Addr();
  // The brackets must survive in Addr, since it is pasted straight into the URL below.
  ASSERT_TRUE(addr.starts_with("[::1]:")) << addr;
  core::http::Request req;
  req.url = "http://" + addr + "/healthz";
  req.timeout = std::chrono::seconds(30);
  auto r = core::http::send(core::Context::background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "ok\n");
}

TEST(Listen, PortInUse) {
  Api first;
  // Holds its port until the end of the test, so the second Listen is bound to collide.
  first.start();
  auto db = store::DB::Open(core::Context::background(), ":memory:");
  ASSERT_TRUE(db);
  auto second = New(*db, {});
  std::string addr = "127.0.0.1:" + std::to_string(first.port());
  auto s = second->Listen(addr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "listen tcp " + addr + ": bind: address already in use");
}

TEST(Listen, StopBeforeServeAndFromAnotherThread) {
  auto db = store::DB::Open(core::Context::background(), ":memory:");
  ASSERT_TRUE(db);
  {
    auto srv = New(*db, {});
    ASSERT_TRUE(srv->Listen("127.0.0.1:0"));
    // The stop has to be remembered: if Serve forgot one that came before it, the call below would
    // block this thread for good.
    srv->Stop();
    EXPECT_TRUE(srv->Serve(core::Context::background()));  // returns at once
  }
  {
    auto srv = New(*db, {});
    ASSERT_TRUE(srv->Listen("127.0.0.1:0"));
    auto ctx = core::Context::withCancel(core::Context::background());
    // The cancel may land before Serve begins or while it runs; either way Serve must return, and
    // report success. The thread uses ctx by reference, so it is joined before the block ends.
    std::thread stopper([&] { ctx.cancel(); });
    EXPECT_TRUE(srv->Serve(ctx));
    stopper.join();
  }
}

}  // namespace
}  // namespace korvanta::server::testing
