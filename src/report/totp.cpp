// Time-based client codes (RFC 6238, HMAC-SHA-1, 30-second steps, 6 digits)
// and the build's scrambled client credential.
#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>

#include "core/strings.h"
#include "report/client.h"

#ifndef KORVANTA_CLIENT_CREDENTIAL
#define KORVANTA_CLIENT_CREDENTIAL ""
#endif
#ifndef KORVANTA_CLIENT_CREDENTIAL_PASSPHRASE
#define KORVANTA_CLIENT_CREDENTIAL_PASSPHRASE ""
#endif

namespace korvanta::report {
namespace {

// Maps A-Z to 0-25 and 2-7 to 26-31, anything else to -1. Lower case is refused, so TOTP
// upper-cases the secret first.
int base32Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

core::Error illegal(size_t at) { return core::errorf("illegal base32 data at input byte {}", at); }

// RFC 4648 base32, with or without "=" padding.
core::Result<std::string> base32Decode(std::string_view text, bool padded) {
  // Line breaks are ignored, as encoders wrap long output.
  std::string s;
  // Index in text of each kept character, so that errors name the position in the input rather
  // than in the copy without line breaks.
  std::vector<size_t> pos;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    s += text[i];
    pos.push_back(i);
  }
  size_t n = s.size();
  if (padded) {
    if (n % 8 != 0) return core::fail(illegal(n == 0 ? 0 : pos[n - (n % 8)]));
    size_t pad = 0;
    while (pad < n && s[n - 1 - pad] == '=') ++pad;
    // A final group of 1, 2, 3 or 4 bytes takes 2, 4, 5 or 7 characters, so only 6, 4, 3 or 1 pad
    // signs can fill it to 8.
    if (pad != 0 && pad != 1 && pad != 3 && pad != 4 && pad != 6) {
      return core::fail(illegal(pos[n - pad]));
    }
    n -= pad;
  } else if (n % 8 == 1 || n % 8 == 3 || n % 8 == 6) {
    return core::fail(illegal(pos[n - 1]));
  }
  std::string out;
  uint64_t buf = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    int v = base32Value(s[i]);
    if (v < 0) return core::fail(illegal(pos[i]));
    buf = (buf << 5) | static_cast<uint64_t>(v);
    bits += 5;
    // "MY" gives 12 and 24, which make 408 in ten bits; the top eight are 102, the letter "f".
    // Bits left over at the end are dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  return out;
}

// An odd length or a non-hex character gives an empty string, the same as empty input.
std::string hexDecode(std::string_view text) {
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return "";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return "";
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

core::Result<std::string> TOTP(std::string_view secret, core::SystemTime t) {
  std::string s = core::toUpper(core::trim(core::replaceAll(secret, " ", "")));
  auto key = base32Decode(s, false);
  // The unpadded reading fails on "=", which is accepted only on this second try. If both fail,
  // the error returned is from this one.
  if (!key) key = base32Decode(s, true);
  if (!key) return core::fail(key.error());

  auto unix = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // At 59 seconds the counter is 1, at 60 it is 2. It is then written big-endian, lowest byte
  // last.
  auto counter = static_cast<uint64_t>(unix / 30);
  std::array<unsigned char, 8> msg{};
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xFF);
    counter >>= 8;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), msg.data(), msg.size(),
           mac.data(), &len) == nullptr ||
      len < 20) {
    return core::fail(core::Error("HMAC-SHA-1 failed"));
  }
  // The offset is 0 to 15, so the four bytes read end at index 18 at most, within the 20 required
  // above.
  const unsigned offset = mac[len - 1] & 0x0F;
  const uint32_t bin = (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) |
                       (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                       (static_cast<uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  // Padding keeps leading zeros: 1234 gives "001234".
  return fmt::format("{:06d}", bin % 1000000);
}

// XORs the decoded bytes with the repeated key; the same step scrambles and unscrambles. An empty
// passphrase selects the build's own, and if that is empty too the bytes are returned as decoded.
std::string DecodeTOTPSecret(std::string_view hexText, std::string_view passphrase) {
  std::string bytes = hexDecode(hexText);
  std::string_view key = passphrase.empty() ? KORVANTA_CLIENT_CREDENTIAL_PASSPHRASE : passphrase;
  if (key.empty()) return bytes;
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(bytes[i] ^ key[i % key.size()]);
  return bytes;
}

std::string builtInClientSecret() {
  std::string_view credential = KORVANTA_CLIENT_CREDENTIAL;
  if (credential.empty()) return "";
  return DecodeTOTPSecret(credential, "");
}

}  // namespace korvanta::report
