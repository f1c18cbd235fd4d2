// Helpers shared by the connector manager's files.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvanta::vornex::detail {

// Path text for the connector's target platform. The manager may describe a
// Windows machine while running elsewhere (tests do), so joins and parents
// follow the target's separator rather than the host's.

// '\\' for "windows", '/' otherwise.
char separatorFor(std::string_view goos);
// ';' for "windows", ':' otherwise.
char pathListSeparatorFor(std::string_view goos);
// a + separator + b (no doubled separator).
std::string joinFor(std::string_view goos, std::string_view a, std::string_view b);
// The parent folder ("." when there is none), like a path Dir.
std::string dirFor(std::string_view goos, std::string_view path);
// Cleaned path: POSIX cleaning; on Windows trailing separators dropped.
std::string cleanFor(std::string_view goos, std::string_view path);
// "/" or, on Windows, "\\", "/" or a drive root ("C:", "C:\\").
bool isFilesystemRoot(std::string_view goos, std::string_view path);

// "y" or "yes" in any case: the connector's prompts take either.
bool isYes(std::string_view answer);

// Text from the network as it may reach a terminal: as it is, or quoted with
// escapes (core::quote) when it holds a control character (C0, DEL or C1),
// so that a model name or a server's message cannot drive the terminal.
std::string displayText(std::string_view text);

// The decode error of a field whose JSON value has the wrong type, in the
// wording the connector's readers share ("json: cannot unmarshal number into
// field name of type string").
core::Error jsonTypeError(const nlohmann::json& v, std::string_view field, std::string_view want);

// prefix + CAUSE + suffix, keeping cause: for messages whose cause sits in the
// middle ("read Vorn config X: CAUSE; run 'korvanta vorn install' first").
inline core::Error wrapAround(const core::Error& cause, std::string_view prefix,
                              std::string_view suffix) {
  return core::Error(std::string(prefix) + cause.message() + std::string(suffix)).withCause(cause);
}

}  // namespace korvanta::vornex::detail
