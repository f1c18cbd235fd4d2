// Text that came from outside (a server's error, a hub's model name, a
// community list) is printed on terminals and written into log lines; raw, it
// could clear the screen, retitle the window or forge a line of our own.
#pragma once

#include <string>
#include <string_view>

namespace korvanta::core {

// Control characters (C0, DEL, C1) and bytes that are not UTF-8 become \n,
// \t, \x1b or \u009b escapes; everything printable is kept as it is, without
// quotes.
std::string escapeControl(std::string_view s);

}  // namespace korvanta::core
