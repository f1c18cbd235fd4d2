// Errors are values. An Error carries its full message text, an optional cause
// (the error it wraps) and an optional typed payload; is() and as() walk the cause
// chain the way callers expect from wrapped errors.
#pragma once

// fmt/core.h, not fmt/format.h: almost every file includes this one, and the
// full formatting header costs each of them about a second of compile time.
#include <fmt/core.h>

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace korvanta::core {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A sentinel is an error with an identity: copies of it compare equal under is().
  static Error sentinel(std::string message);

  // Full text, causes included ("open registry X: permission denied").
  const std::string& message() const { return message_; }
  const std::string& what() const { return message_; }

  const Error* cause() const { return cause_.get(); }
  bool hasPayload() const { return payload_.has_value(); }
  const std::any& payload() const { return payload_; }

  // Builders. withCause keeps this message as is; use wrap() to prefix a context.
  Error withCause(Error cause) const;
  template <typename P>
  Error withPayload(P payload) const {
    Error e = *this;
    e.payload_ = std::move(payload);
    return e;
  }

  bool sameIdentity(const Error& other) const { return id_ && id_ == other.id_; }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::any payload_;
  std::shared_ptr<const int> id_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// errorf("open %s") style construction with fmt syntax.
template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// wrap(err, "open model registry {}", path) -> "open model registry PATH: CAUSE",
// with err kept as the cause.
template <typename... Args>
Error wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...) + ": " + cause.message())
      .withCause(cause);
}

// True when err or any error in its cause chain is (a copy of) the sentinel.
bool is(const Error& err, const Error& sentinel);

// The first payload of type P in the chain, or nullptr.
template <typename P>
const P* as(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const P* p = std::any_cast<P>(&e->payload())) return p;
  }
  return nullptr;
}

}  // namespace korvanta::core

// Formats as its message. The body is in error.cpp: the string formatter it
// forwards to is defined in fmt/format.h.
template <>
struct fmt::formatter<korvanta::core::Error> : fmt::formatter<std::string> {
  fmt::format_context::iterator format(const korvanta::core::Error& e,
                                       fmt::format_context& ctx) const;
};
