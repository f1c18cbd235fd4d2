/*
 * Gives sentinels their identity and searches cause chains for it.
 */
#include "core/error.h"

#include <fmt/format.h>

namespace korvanta::core {

Error Error::sentinel(std::string message) {
  Error e(std::move(message));
  // The fresh pointer is the identity, not the 0 it holds: copies share it, while two sentinels
  // with the same text stay different.
  e.id_ = std::make_shared<const int>(0);
  return e;
}

Error Error::withCause(Error cause) const {
  Error e = *this;
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool is(const Error& err, const Error& sentinel) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sameIdentity(sentinel)) return true;
  }
  return false;
}

}  // namespace korvanta::core

fmt::format_context::iterator fmt::formatter<korvanta::core::Error>::format(
    const korvanta::core::Error& e, fmt::format_context& ctx) const {
  return fmt::formatter<std::string>::format(e.message(), ctx);
}
