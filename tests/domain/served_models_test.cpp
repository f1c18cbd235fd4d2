/*
 * Checks that a model list yields its ids in order, and that a failed decode gives a message fit
 * for a terminal.
 */
#include "domain/served_models.h"

#include <gtest/gtest.h>

namespace korvanta::domain {
namespace {

TEST(ServedModels, IdsInOrderAndErrorsWithoutRawServerBytes) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> ids;
    bool ok;
  } cases[] = {
      {"two models", R"({"data":[{"id":" a "},{"id":null},null,{"id":"b"}]})", {"a", "b"}, true},
      {"no data", R"({})", {}, true},
      // The parser quotes the bytes it stopped at; on a terminal they must
      // arrive escaped.
      {"escape sequence", "{\"data\":\x1b]0;owned\x07}", {}, false},
      {"C1 and invalid UTF-8", "{\"data\":\x9b\xff}", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ids = decodeServedModels(c.body);
    ASSERT_EQ(ids.has_value(), c.ok);
    if (c.ok) {
      // Blanks around an id are trimmed, and null ids and null entries are skipped without failing
      // the list.
      EXPECT_EQ(*ids, c.ids);
      continue;
    }
    for (unsigned char ch : ids.error().message()) {
      // Printable ASCII only, 0x20 to 0x7e, so even a newline in the message fails.
      EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << ids.error().message();
    }
  }
}

}  // namespace
}  // namespace korvanta::domain
