// Client codes and the scrambled build credential.
#include <gtest/gtest.h>

#include <chrono>

#include "report/client.h"

namespace korvanta::report {
namespace {

core::SystemTime at(int64_t unix) { return core::SystemTime(std::chrono::seconds(unix)); }

// RFC 6238 appendix B, SHA-1, seed "12345678901234567890"; the six-digit code
// is the last six digits of the published eight. The vector for 20000000000
// (year 2603) lies beyond the range of the system clock and is left out.
TEST(TOTP, RFC6238SHA1Vectors) {
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  struct Case {
    int64_t time;
    std::string code;
  };
  const std::vector<Case> cases = {{59, "287082"},
                                   {1111111109, "081804"},
                                   {1111111111, "050471"},
                                   {1234567890, "005924"},
                                   {2000000000, "279037"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    auto code = TOTP(secret, at(c.time));
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(*code, c.code);
  }
}

TEST(TOTP, SecretSpellings) {
  const auto t = at(1111111109);
  for (std::string secret :
       {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", " gezd gnbv gy3t qojq gezd gnbv gy3t qojq\n",
        "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"}) {
    SCOPED_TRACE(secret);
    auto code = TOTP(secret, t);
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(*code, "081804");
  }
  // "1234" is "GEZDGNA=" with padding and decodes without it as well.
  EXPECT_EQ(TOTP("GEZDGNA=", t).value(), TOTP("GEZDGNA", t).value());
  for (std::string bad : {"GEZDGN", "GEZ1", "GEZDGNA==", "!!!!!!!!"}) {
    SCOPED_TRACE(bad);
    auto code = TOTP(bad, t);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().message().rfind("illegal base32 data at input byte ", 0), 0u)
        << code.error().message();
  }
}

TEST(TOTP, DecodeSecret) {
  // "ABC" XOR "k" = 2a 29 28.
  EXPECT_EQ(DecodeTOTPSecret("2a2928", "k"), "ABC");
  EXPECT_EQ(DecodeTOTPSecret("2A2928", "k"), "ABC");
  EXPECT_EQ(DecodeTOTPSecret("2a2928", "kk"), "ABC");
  EXPECT_EQ(DecodeTOTPSecret("2a292", "k"), "");
  EXPECT_EQ(DecodeTOTPSecret("zz", "k"), "");
  // A build without a credential sends no client code.
  EXPECT_EQ(builtInClientSecret(), "");
}

}  // namespace
}  // namespace korvanta::report
