// HTTP/1.1 on the wire, for callers that drive their own sockets: an
// incremental response reader that hands body bytes straight from the read
// buffer to the caller (chunked, length-delimited or closed-delimited bodies),
// and the target of a plain http:// URL. The benchmark's load generator uses it
// so that a streamed piece of text costs one read and one pass over its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvanta::core::http {

// Interim (1xx) answers allowed before the final one. A real server sends one
// "100 Continue" at most; a peer that keeps sending them would otherwise hold
// the request busy until its time limit.
inline constexpr int kMaxInterimResponses = 8;

// Receives what a ResponseReader decodes. Returning false stops reading: the
// reader fails with "aborted by callback" and the connection must be dropped.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // The final (non-1xx) status: code and "404 Not Found" (Go's resp.Status).
  virtual bool onStatus(int code, std::string_view status) = 0;
  virtual bool onBody(std::string_view bytes) = 0;
};

class ResponseReader {
 public:
  enum class State : std::uint8_t { More, Complete, Failed };

  // The most a status line and headers may take together.
  static constexpr size_t kMaxHead = 64 * 1024;

  // Ready for the response to the next request on a connection.
  void reset();

  // Consumes bytes read from the connection. Complete: the response ended and
  // `consumed` says where (bytes after it are not part of it). Failed: error()
  // says why.
  struct Progress {
    State state = State::More;
    size_t consumed = 0;
  };
  Progress feed(std::string_view bytes, ResponseSink& sink);

  // The peer closed the connection: a body that runs to the close ends here;
  // anything else unfinished fails ("unexpected EOF").
  State eof(ResponseSink& sink);

  State state() const { return state_; }
  const std::string& error() const { return error_; }
  // Any byte of the response arrived.
  bool started() const { return started_; }
  bool headersDone() const { return phase_ > Phase::Headers; }
  // After Complete: the connection may carry the next request.
  bool keepAlive() const { return keepAlive_; }

 private:
  enum class Phase : std::uint8_t {
    Status,
    Headers,
    ChunkSize,
    ChunkData,
    ChunkEnd,
    Trailers,
    Length,
    UntilClose,
    Done
  };

  State fail(std::string why);
  // Takes one line (without its line break) out of bytes, buffering partial
  // lines; nullopt when the line is not complete yet or too long.
  std::optional<std::string_view> line(std::string_view& bytes, size_t limit);
  // line() for the status line, headers and trailers, which share one limit.
  std::optional<std::string_view> headLine(std::string_view& bytes);
  bool statusLine(std::string_view l, ResponseSink& sink);
  bool headerLine(std::string_view l);
  State endOfHead();

  Phase phase_ = Phase::Status;
  State state_ = State::More;
  std::string pending_;  // a line split across reads
  std::string status_;
  std::string error_;
  size_t headBytes_ = 0;
  std::uint64_t remaining_ = 0;  // of the current chunk or the length-delimited body
  int code_ = 0;
  int interim_ = 0;
  bool http10_ = false;
  bool chunked_ = false;
  bool unknownCoding_ = false;
  bool hasLength_ = false;
  bool closeAsked_ = false;
  bool keepAliveAsked_ = false;
  bool keepAlive_ = false;
  bool started_ = false;
};

// A plain http:// address without user information, split for a caller that
// opens its own connection.
struct PlainTarget {
  std::string host;  // lower case; IPv6 without brackets
  std::uint16_t port = 80;
  std::string authority;  // as written: the Host header
  std::string path;       // "/v1/completions?x" ("/" when empty)
  // An IP address or "localhost": no name lookup needed.
  bool literal = false;
};
std::optional<PlainTarget> parsePlainTarget(std::string_view url);

}  // namespace korvanta::core::http
