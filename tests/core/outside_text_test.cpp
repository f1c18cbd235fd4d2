// Helpers for text and documents that came from outside: escaping for
// terminals and logs, and the nesting check made before any JSON is parsed.
#include <gtest/gtest.h>

#include <string>

#include "core/escape.h"
#include "core/json_bounds.h"

namespace korvanta::core {
namespace {

TEST(EscapeControl, KeepsPrintableTextAndEscapesTheRest) {
  struct Case {
    // The NUL row passes an explicit length because a plain literal would end at the \0. The \x9b
    // literal is split in two, since the hex escape would otherwise swallow the 2 after it.
    std::string in, want;
  } cases[] = {
      {"plain model-1.5B", "plain model-1.5B"},
      {"Grüße 模型 \"q\" \\", "Grüße 模型 \"q\" \\"},
      {"a\n[SYSTEM] fake line", "a\\n[SYSTEM] fake line"},
      {"clear\x1b[2J", "clear\\x1b[2J"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"tab\tcr\r", "tab\\tcr\\r"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"csi \xc2\x9b"
       "2J",
       "csi \\u009b2J"},
      {"bad \xff\xfe utf8", "bad \\xff\\xfe utf8"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(escapeControl(c.in), c.want);
  }
}

// The limit is 64 open brackets outside strings. An escaped quote does not end the string, so the
// 1000 braces after it are not counted, and surplus closers leave the count at zero.
TEST(JSONDepth, RefusesDeepNestingOutsideStrings) {
  struct Case {
    std::string name, text;
    bool within;
  } cases[] = {
      {"flat", R"({"a":[1,2,{"b":null}]})", true},
      {"exactly the limit", std::string(64, '[') + std::string(64, ']'), true},
      {"one past", std::string(65, '[') + std::string(65, ']'), false},
      {"megabytes of brackets", std::string(4 << 20, '['), false},
      {"brackets inside strings", "[\"" + std::string(1000, '[') + "\"]", true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
      {"closers do not go below zero", std::string(100, ']') + std::string(64, '['), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonDepthWithin(c.text), c.within);
  }
}

}  // namespace
}  // namespace korvanta::core
