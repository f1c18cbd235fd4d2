/*
 * Holds path handling for a named target platform, plus small helpers for prompts, JSON type
 * errors and terminal output. The path functions work on text alone and take the platform as goos,
 * so the result does not depend on the host. dirFor cuts at the last separator and leaves the
 * tidying to cleanFor.
 */
#include "vornex/detail.h"

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/strings.h"

namespace korvanta::vornex::detail {
namespace {

bool isSeparator(std::string_view goos, char c) {
  return c == '/' || (goos == "windows" && c == '\\');
}

}  // namespace

char separatorFor(std::string_view goos) { return goos == "windows" ? '\\' : '/'; }

char pathListSeparatorFor(std::string_view goos) { return goos == "windows" ? ';' : ':'; }

std::string joinFor(std::string_view goos, std::string_view a, std::string_view b) {
  // An empty a adds no separator, so a relative b does not turn into an absolute path.
  if (a.empty()) return std::string(b);
  std::string out(a);
  while (!b.empty() && isSeparator(goos, b.front())) b.remove_prefix(1);
  if (!isSeparator(goos, out.back())) out.push_back(separatorFor(goos));
  out.append(b);
  return out;
}

std::string dirFor(std::string_view goos, std::string_view path) {
  size_t cut = std::string_view::npos;
  for (size_t i = path.size(); i-- > 0;) {
    if (isSeparator(goos, path[i])) {
      cut = i;
      break;
    }
  }
  if (cut == std::string_view::npos) {
    // "C:vllm.exe" keeps its drive.
    if (goos == "windows" && path.size() >= 2 && path[1] == ':')
      return std::string(path.substr(0, 2));
    return ".";
  }
  // The separator stays in the cut so that a root survives: "/x" gives "/", and on Windows "C:\x"
  // gives "C:\".
  std::string_view dir = path.substr(0, cut + 1);
  return cleanFor(goos, dir);
}

std::string cleanFor(std::string_view goos, std::string_view path) {
  if (goos != "windows") return path.empty() ? "." : core::cleanPath(path);
  std::string out(path);
  // Stops at three characters with a drive colon, because "C:" without its separator means the
  // drive's current folder: "C:\dir\" becomes "C:\dir", but "C:\" stays.
  while (out.size() > 1 && isSeparator(goos, out.back()) && !(out.size() == 3 && out[1] == ':')) {
    out.pop_back();
  }
  return out.empty() ? "." : out;
}

bool isFilesystemRoot(std::string_view goos, std::string_view path) {
  if (path == "/") return true;
  if (goos != "windows") return false;
  if (path == "\\") return true;
  if (path.size() == 2 && path[1] == ':') return true;
  return path.size() == 3 && path[1] == ':' && isSeparator(goos, path[2]);
}

}  // namespace korvanta::vornex::detail

namespace korvanta::vornex::detail {

bool isYes(std::string_view answer) {
  return core::equalFold(answer, "y") || core::equalFold(answer, "yes");
}

core::Error jsonTypeError(const nlohmann::json& v, std::string_view field, std::string_view want) {
  return core::errorf("json: cannot unmarshal {} into field {} of type {}",
                      v.is_number() ? "number" : v.type_name(), field, want);
}

std::string displayText(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // C1 controls (U+0080 to U+009F) are two bytes in UTF-8, 0xc2 and then 0x80 to 0x9f. Testing
    // the pair leaves other letters alone: "é" is 0xc3 0xa9 and passes.
    bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    if (c < 0x20 || c == 0x7f || c1) return core::quote(text);
  }
  return std::string(text);
}

}  // namespace korvanta::vornex::detail
