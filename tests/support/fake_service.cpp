/*
 * Runs an httplib server on a background thread behind small request and response records. Each
 * registered handler is wrapped by adapt(), which copies the library's request into an
 * HttpRequest, calls the handler, then passes its answer on to the library's response. Asking for
 * url() or port() starts the server, so handlers are best registered before that; the destructor
 * stops the loop and joins the thread. Two free functions use plain sockets to prepare loopback
 * ports that refuse connections or linger after a close.
 */
#include "support/fake_service.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace korvanta::testing {

namespace {

// A string_view need not end in a NUL, so the length check comes first and bounds strncasecmp.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

HttpRequest fromLibrary(const httplib::Request& req) {
  HttpRequest r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  r.body = req.body;
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  r.params.insert(req.params.begin(), req.params.end());
  for (const auto& m : req.matches) r.matches.push_back(m.str());
  return r;
}

void toLibrary(HttpResponse& from, httplib::Response& res) {
  res.status = from.status;
  for (const auto& [k, v] : from.headers) res.set_header(k, v);
  // A producer wins over a body. It is moved into the provider because the library calls it after
  // the handler has returned and the HttpResponse is gone.
  if (from.producer) {
    res.set_chunked_content_provider(
        from.contentType, [next = std::move(from.producer)](size_t, httplib::DataSink& sink) {
          HttpSink s(sink);
          return next(s);
        });
  } else if (!from.body.empty() || !from.contentType.empty()) {
    res.set_content(from.body, from.contentType);
  }
}

httplib::Server::Handler adapt(HttpHandler handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    HttpResponse out;
    handler(fromLibrary(req), out);
    toLibrary(out, res);
  };
}

}  // namespace

bool HttpRequest::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return true;
  }
  return false;
}

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return "";
}

std::string HttpRequest::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? "" : it->second;
}

bool HttpSink::write(std::string_view data) { return sink_.write(data.data(), data.size()); }
void HttpSink::done() { sink_.done(); }

FakeService::FakeService() : server_(std::make_unique<httplib::Server>()) {}

FakeService::~FakeService() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

void FakeService::onGet(const std::string& pattern, HttpHandler handler) {
  server_->Get(pattern, adapt(std::move(handler)));
}
void FakeService::onPost(const std::string& pattern, HttpHandler handler) {
  server_->Post(pattern, adapt(std::move(handler)));
}
void FakeService::onPut(const std::string& pattern, HttpHandler handler) {
  server_->Put(pattern, adapt(std::move(handler)));
}

void FakeService::start() {
  // port_ stays at or below 0 until a bind succeeds, which makes it the mark of a started server.
  if (port_ > 0) return;
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake service: cannot bind 127.0.0.1");
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    // Lets the wait below end even if the loop returns at once without being seen running.
    loopEnded_ = true;
  });
  // The socket already listens; wait for the accept loop so that stop() in the
  // destructor cannot miss it.
  while (!server_->is_running() && !loopEnded_) std::this_thread::yield();
}

std::string FakeService::url() { return "http://127.0.0.1:" + std::to_string(port()); }

int FakeService::port() {
  start();
  return port_;
}

std::string closedPortURL() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname() then reports the number it chose.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);  // never listened: connections are refused
  return "http://127.0.0.1:" + std::to_string(port);
}

// Plays both ends of one connection in a single thread. The side that closes first is the one TCP
// keeps in TIME-WAIT, so the order is served, then client, then listener; the last two close on
// return, in reverse order of declaration.
int lingeringPort(bool reuseAddr, int port) {
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };
  auto check = [](bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("lingering port: ") + what);
  };
  Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  check(listener.fd >= 0, "socket");
  int yes = 1;
  if (reuseAddr) ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  check(::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(listener.fd, 1) == 0 &&
            ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
        "listen");
  // connect() can succeed before accept() is called because the kernel completes the handshake for
  // a listening socket.
  Fd client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  check(
      client.fd >= 0 && ::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0,
      "connect");
  {
    // The server's side closes first; the client sees the end of the stream
    // and closes too, which leaves the server's side of the port in TIME-WAIT.
    Fd served{::accept(listener.fd, nullptr, nullptr)};
    check(served.fd >= 0, "accept");
  }
  char byte;
  // Reading 0 bytes proves that the server's close has arrived before the client closes; without
  // this wait, both ends could close at once.
  check(::read(client.fd, &byte, 1) == 0, "end of stream");
  return ntohs(addr.sin_port);
}

}  // namespace korvanta::testing
