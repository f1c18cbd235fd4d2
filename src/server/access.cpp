/*
 * Makes and checks launch tokens and carries them in a cookie named after the server's port. The
 * cookie's writer and reader must agree on the name, which tokenCookieName() supplies.
 */
#include "server/access.h"

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "core/strings.h"

namespace korvanta::server {

core::Result<std::string> newLaunchToken() {
  std::array<unsigned char, 32> bytes{};
  // Any return but 1 means the array was not filled, and its zeros must not become a token.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return core::fail(core::Error("cannot make a launch token: no randomness from the system"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High half first: byte 0xa7 becomes "a7", and 32 bytes make 64 characters.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

core::Status checkLaunchToken(std::string_view token) {
  constexpr size_t kMinLength = 32;
  bool plain = std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
  });
  if (token.size() < kMinLength || !plain) {
    return core::fail(core::errorf(
        "a launch token must be at least {} characters of A-Z, a-z, 0-9, '-', '.', "
        "'_' and '~'",
        kMinLength));
  }
  return {};
}

bool tokensEqual(std::string_view given, std::string_view token) {
  // An empty token matches nobody, not even an empty guess. The sizes must agree before the
  // comparison, which reads token.size() bytes from both sides.
  if (token.empty() || given.size() != token.size()) return false;
  return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::string tokenCookieName(int port) { return fmt::format("korvanta_token_{}", port); }

std::string tokenCookie(int port, std::string_view token) {
  return fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", tokenCookieName(port), token);
}

// The first matching name wins. Only the first '=' separates, so "t=a=b" gives "a=b" for "t".
std::string cookieValue(std::string_view header, std::string_view name) {
  for (const auto& part : core::split(header, ";")) {
    std::string_view kv = core::trimView(part);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || core::trimView(kv.substr(0, eq)) != name) continue;
    return std::string(core::trimView(kv.substr(eq + 1)));
  }
  return "";
}

}  // namespace korvanta::server
