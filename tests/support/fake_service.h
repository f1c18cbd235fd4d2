// A real HTTP server on 127.0.0.1 and an ephemeral port that plays an outside
// service in a test. Register handlers on server(), then use url().
#pragma once

#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

namespace korvanta::testing {

class FakeService {
 public:
  FakeService() = default;
  ~FakeService();  // stops and joins
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  httplib::Server& server() { return server_; }
  // Binds and serves; returns once connections are accepted. Idempotent.
  void start();
  // "http://127.0.0.1:PORT"; starts the server if needed.
  std::string url();
  int port();

 private:
  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> loopEnded_{false};
  int port_ = -1;
};

// An address where nothing listens (a port bound then released).
std::string closedPortURL();

// A loopback port where nothing listens but a connection of the server that
// listened there lingers in TIME-WAIT (the server closed first, as servers do
// at shutdown): reuse-minded binds pass, a strict bind is refused.
// reuseAddr: the departed server had set SO_REUSEADDR (as uvicorn does); port:
// the port to leave so (0: any free one). Throws when it cannot be made.
int lingeringPort(bool reuseAddr = true, int port = 0);

}  // namespace korvanta::testing
