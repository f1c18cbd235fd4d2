// A real HTTP server on 127.0.0.1 and an ephemeral port that plays an outside
// service in a test. Register handlers with onGet()/onPost()/onPut(), then use
// url().
// Handlers see the small request and response records below, not the HTTP
// library's: its header costs each file that includes it seconds of compile
// time, and some forty test files play a service. The library stays in
// fake_service.cpp.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
class DataSink;
}  // namespace httplib

namespace korvanta::testing {

struct HttpRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent: the path and the query
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::multimap<std::string, std::string> params;            // query (and form) parameters
  // The groups of the handler's path pattern; [0] is the whole path.
  std::vector<std::string> matches;

  // Header names compare without regard to case; "" when absent.
  bool hasHeader(std::string_view name) const;
  std::string header(std::string_view name) const;
  // The first value of a parameter; "" when absent.
  std::string param(std::string_view name) const;
};

// Where a streamed body goes, piece by piece.
class HttpSink {
 public:
  explicit HttpSink(httplib::DataSink& sink) : sink_(sink) {}
  // False when the client is gone.
  bool write(std::string_view data);
  // Ends the body.
  void done();

 private:
  httplib::DataSink& sink_;
};

struct HttpResponse {
  // Called until it calls sink.done() (the body is complete) or returns false
  // (the connection is dropped, as a crashing server would).
  using Producer = std::function<bool(HttpSink& sink)>;

  int status = 200;
  std::string body;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  Producer producer;  // set by stream()

  void setContent(std::string content, std::string type) {
    body = std::move(content);
    contentType = std::move(type);
  }
  void setHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
  void redirect(const std::string& location, int code = 302) {
    status = code;
    setHeader("Location", location);
  }
  // A chunked body made while it is sent.
  void stream(std::string type, Producer next) {
    contentType = std::move(type);
    producer = std::move(next);
  }
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

class FakeService {
 public:
  FakeService();
  ~FakeService();  // stops and joins
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // pattern is a regular expression the whole path must match; its groups are
  // in HttpRequest::matches. Register before the first request.
  void onGet(const std::string& pattern, HttpHandler handler);
  void onPost(const std::string& pattern, HttpHandler handler);
  void onPut(const std::string& pattern, HttpHandler handler);

  // The library's own server, for what the handlers above do not offer (the
  // size of the worker pool, say); using it takes #include <httplib.h>.
  httplib::Server& server() { return *server_; }
  // Binds and serves; returns once connections are accepted. Idempotent.
  void start();
  // "http://127.0.0.1:PORT"; starts the server if needed.
  std::string url();
  int port();

 private:
  std::unique_ptr<httplib::Server> server_;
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
