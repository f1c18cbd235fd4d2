// Text that must be UTF-8 whatever bytes it came from.
#pragma once

#include <string>
#include <string_view>

namespace korvanta::core {

// s with every byte that does not start a valid UTF-8 character replaced by
// U+FFFD, for text that must be UTF-8 (an event stream, say).
std::string toValidUTF8(std::string_view s);

}  // namespace korvanta::core
