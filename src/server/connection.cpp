// One connection, one request, with the request's head bounded: the library
// reads headers without a total size and waits for each byte with its own
// timeout, so a client could hold memory with endless headers or a worker with
// a byte every few seconds. Here the head must end within kMaxHeaderBytes and
// within the header time limit of the connection's start; the answer to one
// that does not is written once and the connection closed.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "server/internal.h"

namespace korvanta::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nContent-Length: 33\r\nConnection: close\r\n\r\nrequest header fields too large\r\n";
constexpr std::string_view kHeadTooSlow =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
    "17\r\nConnection: close\r\n\r\nrequest timeout\r\n";

void addressOf(socket_t sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text.data(), text.size());
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text.data(), text.size());
    port = ntohs(a->sin6_port);
  }
  ip = text.data();
}

int millisUntil(Clock::time_point t) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 1 << 30));
}

bool waitFor(socket_t sock, short events, int ms) {
  pollfd p{.fd = sock, .events = events, .revents = 0};
  int rc;
  do {
    rc = ::poll(&p, 1, ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

class BoundedStream : public httplib::Stream {
 public:
  BoundedStream(socket_t sock, const ConnectionLimits& limits)
      : sock_(sock), limits_(limits), headDeadline_(Clock::now() + limits.headerTimeout) {}

  bool is_readable() const override {
    return pos_ < len_ || waitFor(sock_, POLLIN, timeoutMillis(limits_.readTimeout));
  }

  bool is_writable() const override {
    if (answered_) return false;
    if (!waitFor(sock_, POLLOUT, timeoutMillis(limits_.writeTimeout))) return false;
    // A peer that has gone away shows as readable with nothing to read.
    if (!waitFor(sock_, POLLIN, 0)) return true;
    char c;
    return ::recv(sock_, &c, 1, MSG_PEEK) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (answered_) return -1;
    if (pos_ == len_ && !fill()) return -1;
    size_t n = std::min(size, len_ - pos_);
    std::copy_n(buf_.data() + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // After the refusal of a head, whatever the library would add is dropped.
    if (answered_) return -1;
    return send(ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    addressOf(sock_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    addressOf(sock_, false, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  static int timeoutMillis(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }

  ssize_t send(const char* ptr, size_t size) {
    if (!waitFor(sock_, POLLOUT, timeoutMillis(limits_.writeTimeout))) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void refuse(std::string_view answer) {
    answered_ = true;
    size_t sent = 0;
    while (sent < answer.size()) {
      ssize_t n = send(answer.data() + sent, answer.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }

  // Reads what the socket has; while the head is still coming, only within its
  // deadline and size.
  bool fill() {
    int wait = timeoutMillis(limits_.readTimeout);
    if (!headDone_) {
      if (Clock::now() >= headDeadline_) {
        refuse(kHeadTooSlow);
        return false;
      }
      wait = std::min(wait, millisUntil(headDeadline_));
    }
    if (!waitFor(sock_, POLLIN, wait)) {
      if (!headDone_) refuse(kHeadTooSlow);
      return false;
    }
    ssize_t n;
    do {
      n = ::recv(sock_, buf_.data(), buf_.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    for (size_t i = 0; i < len_ && !headDone_; ++i) {
      // The head ends with the first empty line ("\r\n\r\n").
      char c = buf_[i];
      bool expected = (c == '\r') == (crlf_ % 2 == 0) && (c == '\r' || c == '\n');
      crlf_ = expected ? crlf_ + 1 : (c == '\r' ? 1 : 0);
      headDone_ = crlf_ == 4;
      if (++headBytes_ > kMaxHeaderBytes && !headDone_) {
        refuse(kHeadTooLarge);
        return false;
      }
    }
    return true;
  }

  socket_t sock_;
  ConnectionLimits limits_;
  Clock::time_point headDeadline_;
  std::array<char, 4096> buf_{};
  size_t pos_ = 0, len_ = 0;
  size_t headBytes_ = 0;
  int crlf_ = 0;
  bool headDone_ = false;
  bool answered_ = false;
};

}  // namespace

bool HttpServer::process_and_close_socket(socket_t sock) {
  bool ok = false;
  {
    BoundedStream stream(sock, limits);
    bool closed = false;
    ok = process_request(stream, true, closed, nullptr);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace korvanta::server
