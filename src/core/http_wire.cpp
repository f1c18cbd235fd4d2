/*
 * Parses HTTP/1.x responses from whatever pieces the socket yields, and splits plain http URLs.
 * ResponseReader is a state machine: feed() loops over phase_, taking lines for the status,
 * headers and chunk framing and passing ranges of body bytes to the sink. A line cut off by the
 * end of a read waits in pending_ for the next call. headerLine() collects flags, from which
 * endOfHead() picks the phase that will find the end of the body. state_ leaves More once the
 * response completes or fails, and reset() must run before the next one.
 */
#include "core/http_wire.h"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/strings.h"

namespace korvanta::core::http {
namespace {

constexpr size_t kMaxChunkLine = 4096;

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value lists token (any case).
bool listsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (equalFold(trimOWS(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The last coding of a Transfer-Encoding value.
std::string_view lastCoding(std::string_view value) {
  const auto comma = value.rfind(',');
  return trimOWS(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

}  // namespace

// feed() consumes nothing once a response is complete or failed, so a kept connection needs this
// before its next response. It also clears the error text, the interim count and a half-read line.
void ResponseReader::reset() { *this = ResponseReader(); }

ResponseReader::State ResponseReader::fail(std::string why) {
  state_ = State::Failed;
  error_ = std::move(why);
  return state_;
}

std::optional<std::string_view> ResponseReader::line(std::string_view& bytes, size_t limit) {
  const auto nl = bytes.find('\n');
  if (nl == std::string_view::npos) {
    // The limit is checked before buffering, so pending_ does not grow past it however long the
    // peer sends no line break.
    if (pending_.size() + bytes.size() > limit) {
      fail(phase_ <= Phase::Headers ? "response headers too large" : "malformed chunked encoding");
      return std::nullopt;
    }
    pending_.append(bytes);
    bytes = {};
    return std::nullopt;
  }
  std::string_view l;
  if (pending_.empty()) {
    l = bytes.substr(0, nl);
  } else {
    pending_.append(bytes.substr(0, nl));
    // This view points into pending_, the one above into the caller's bytes. It must be used
    // before feed() clears pending_, and pending_ must be cleared before the next line, or the two
    // would run together.
    l = pending_;
  }
  bytes.remove_prefix(nl + 1);
  if (l.size() > limit) {
    fail(phase_ <= Phase::Headers ? "response headers too large" : "malformed chunked encoding");
    return std::nullopt;
  }
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

std::optional<std::string_view> ResponseReader::headLine(std::string_view& bytes) {
  const size_t before = bytes.size();
  auto l = line(bytes, kMaxHead);
  // Counts consumed bytes, line breaks and partial lines included, so that many short headers
  // reach the limit as surely as one long line.
  headBytes_ += before - bytes.size();
  if (state_ != State::More) return std::nullopt;
  if (headBytes_ > kMaxHead) {
    fail("response headers too large");
    return std::nullopt;
  }
  return l;
}

bool ResponseReader::statusLine(std::string_view l, ResponseSink& sink) {
  // "HTTP/1.1 200 OK"; the reason may be missing.
  if (l.size() < 12 || !l.starts_with("HTTP/1.") || l[8] != ' ') {
    fail(fmt::format("malformed HTTP response {}", quote(l)));
    return false;
  }
  http10_ = l[7] == '0';
  std::string_view rest = l.substr(9);
  int code = 0;
  const auto [end, ec] =
      std::from_chars(rest.data(), rest.data() + std::min<size_t>(3, rest.size()), code);
  // end must lie three characters in, so "20 OK" fails, and a fourth character must be a space, so
  // "2000" fails too.
  if (ec != std::errc() || end != rest.data() + 3 || code < 100 || code > 999 ||
      (rest.size() > 3 && rest[3] != ' ')) {
    fail(fmt::format("malformed HTTP status code {}", quote(rest.substr(0, rest.find(' ')))));
    return false;
  }
  code_ = code;
  // An interim answer's headers must not shape the final one, so each status line clears what
  // headerLine() collected.
  chunked_ = unknownCoding_ = hasLength_ = closeAsked_ = keepAliveAsked_ = false;
  remaining_ = 0;
  if (code >= 200) {
    status_.assign(rest.size() > 4 ? rest : rest.substr(0, 3));
    if (!sink.onStatus(code, status_)) {
      fail("aborted by callback");
      return false;
    }
  }
  return true;
}

bool ResponseReader::headerLine(std::string_view l) {
  const auto colon = l.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    fail(fmt::format("malformed MIME header line: {}", l));
    return false;
  }
  const std::string_view name = l.substr(0, colon);
  const std::string_view value = trimOWS(l.substr(colon + 1));
  if (equalFold(name, "transfer-encoding")) {
    // "gzip, chunked" is read as chunks, whose data reaches the sink still compressed; "chunked,
    // gzip" is not.
    chunked_ = equalFold(lastCoding(value), "chunked");
    unknownCoding_ = !chunked_;  // its end is the connection's close
  } else if (equalFold(name, "content-length")) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The number must fill the whole value, so "5, 5", "-5", an empty value and a number beyond 64
    // bits are refused. A repeated header passes if it gives the same number, which remaining_
    // holds from the first one on.
    if (ec != std::errc() || end != value.data() + value.size() || value.empty() ||
        (hasLength_ && n != remaining_)) {
      fail(fmt::format("bad Content-Length {}", quote(value)));
      return false;
    }
    hasLength_ = true;
    remaining_ = n;
  } else if (equalFold(name, "connection")) {
    if (listsToken(value, "close")) closeAsked_ = true;
    if (listsToken(value, "keep-alive")) keepAliveAsked_ = true;
  }
  return true;
}

ResponseReader::State ResponseReader::endOfHead() {
  if (code_ < 200) {
    if (code_ == 101) return fail("unexpected 101 Switching Protocols");
    if (++interim_ > kMaxInterimResponses) return fail("too many interim responses");
    phase_ = Phase::Status;  // an interim answer: the real one follows
    return state_;
  }
  // HTTP/1.1 keeps the connection unless told to close; HTTP/1.0 closes it unless keep-alive was
  // asked. A close wins over a keep-alive in the same response.
  const bool reusable = !closeAsked_ && (!http10_ || keepAliveAsked_);
  // These codes carry no body, whatever Content-Length says: a 304 with Content-Length 1200 ends
  // at its blank line.
  if (code_ == 204 || code_ == 304) {
    keepAlive_ = reusable;
    phase_ = Phase::Done;
    return state_ = State::Complete;
  }
  // Chunked framing wins over a Content-Length, and the chunk sizes then overwrite remaining_.
  if (chunked_) {
    phase_ = Phase::ChunkSize;
    keepAlive_ = reusable;
  } else if (hasLength_ && !unknownCoding_) {
    keepAlive_ = reusable;
    // Completed here because the body phases run only while bytes are left, and an empty body
    // brings none.
    if (remaining_ == 0) {
      phase_ = Phase::Done;
      return state_ = State::Complete;
    }
    phase_ = Phase::Length;
  } else {
    keepAlive_ = false;
    phase_ = Phase::UntilClose;
  }
  return state_;
}

ResponseReader::Progress ResponseReader::feed(std::string_view bytes, ResponseSink& sink) {
  const size_t total = bytes.size();
  auto progress = [&] { return Progress{state_, total - bytes.size()}; };
  if (state_ != State::More) return progress();
  if (!bytes.empty()) started_ = true;
  while (!bytes.empty() && state_ == State::More) {
    switch (phase_) {
      case Phase::Status:
      case Phase::Headers: {
        auto l = headLine(bytes);
        if (!l) return progress();
        const std::string_view text = *l;
        bool ok = true;
        if (phase_ == Phase::Status) {
          ok = statusLine(text, sink);
          phase_ = Phase::Headers;
        } else if (text.empty()) {
          // Interim heads, the final head and the trailers are thus counted against the limit
          // separately.
          headBytes_ = 0;
          endOfHead();
        } else {
          ok = headerLine(text);
        }
        pending_.clear();
        if (!ok) return progress();
        break;
      }
      case Phase::ChunkSize: {
        auto l = line(bytes, kMaxChunkLine);
        if (state_ != State::More || !l) return progress();
        // "1a;name=x" loses its extension and announces 26 bytes of data.
        std::string_view text = trimOWS(l->substr(0, l->find(';')));
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 16);
        pending_.clear();
        if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
          fail("malformed chunked encoding");
          return progress();
        }
        remaining_ = n;
        phase_ = n == 0 ? Phase::Trailers : Phase::ChunkData;
        break;
      }
      case Phase::ChunkData:
      case Phase::Length:
      case Phase::UntilClose: {
        size_t take = bytes.size();
        if (phase_ != Phase::UntilClose)
          take = static_cast<size_t>(std::min<std::uint64_t>(take, remaining_));
        const std::string_view piece = bytes.substr(0, take);
        // Taken off before the callback, so that consumed also counts a piece the sink refused.
        bytes.remove_prefix(take);
        if (phase_ != Phase::UntilClose) remaining_ -= take;
        if (!sink.onBody(piece)) {
          fail("aborted by callback");
          return progress();
        }
        // The line break after a chunk's data is not part of its size; it is read next, as an
        // empty line.
        if (phase_ == Phase::ChunkData && remaining_ == 0) phase_ = Phase::ChunkEnd;
        if (phase_ == Phase::Length && remaining_ == 0) {
          phase_ = Phase::Done;
          state_ = State::Complete;
        }
        break;
      }
      case Phase::ChunkEnd: {
        auto l = line(bytes, kMaxChunkLine);
        if (state_ != State::More || !l) return progress();
        const bool empty = l->empty();
        pending_.clear();
        if (!empty) {
          fail("malformed chunked encoding");
          return progress();
        }
        phase_ = Phase::ChunkSize;
        break;
      }
      case Phase::Trailers: {
        auto l = headLine(bytes);
        if (!l) return progress();
        const bool empty = l->empty();
        pending_.clear();
        if (empty) {
          phase_ = Phase::Done;
          state_ = State::Complete;
        }
        break;
      }
      case Phase::Done:
        return progress();
    }
  }
  return progress();
}

ResponseReader::State ResponseReader::eof(ResponseSink&) {
  if (state_ != State::More) return state_;
  if (phase_ == Phase::UntilClose) {
    phase_ = Phase::Done;
    return state_ = State::Complete;
  }
  // "EOF" means that the peer closed without sending a byte of the response. After an interim
  // answer started_ is set, so a close there is unexpected.
  if (phase_ == Phase::Status && !started_) return fail("EOF");
  return fail("unexpected EOF");
}

std::optional<PlainTarget> parsePlainTarget(std::string_view url) {
  if (!url.starts_with("http://")) return std::nullopt;
  // Whatever goes into the request line verbatim must not be able to end it.
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    return std::nullopt;
  std::string_view rest = url.substr(7);
  const auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  // A fragment is meant for the client and is not sent.
  if (const auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  PlainTarget t;
  t.authority = std::string(authority);
  std::string_view host = authority, port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    in6_addr a6{};
    if (::inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return std::nullopt;
    t.literal = true;
  } else {
    // An IPv6 address without brackets fails below: "::1" is split at its last colon and leaves
    // ":" as the host.
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    in_addr a4{};
    t.literal =
        equalFold(host, "localhost") || ::inet_pton(AF_INET, std::string(host).c_str(), &a4) == 1;
    const bool nameChars = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
    if (!nameChars) return std::nullopt;
  }
  // "host:" with nothing after the colon keeps port 80.
  if (!port.empty()) {
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || end != port.data() + port.size() || n == 0 || n > 65535)
      return std::nullopt;
    t.port = static_cast<std::uint16_t>(n);
  }
  t.host = toLower(host);
  if (path.empty()) {
    t.path = "/";
  } else if (path.front() == '?') {
    t.path = "/" + std::string(path);
  } else {
    t.path = std::string(path);
  }
  return t;
}

}  // namespace korvanta::core::http
