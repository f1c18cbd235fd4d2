/*
 * Escapes, repairs, cuts up and converts text, and keeps no state between calls. The UTF-8 aware
 * functions share one decoder: decodeRune judges a single character, and appendEscaped and
 * toValidUTF8 walk the text by the length it returns, moving one byte on when it returns 0. The
 * quoting functions differ just in the mode they pass to appendEscaped and in the surrounding
 * quotes. The rest works on bytes, with ASCII-only rules for case and white space, and the number
 * parsers accept a text only when it is consumed to its end.
 */
#include "core/strings.h"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/escape.h"
#include "core/utf8.h"

namespace korvanta::core {
namespace {

// Decodes one UTF-8 rune at s[i]; returns its length, or 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, char32_t& out) {
  // The caller guarantees i < s.size(), as this byte is read unchecked; out is written only when a
  // valid character is found.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  size_t len = 0;
  char32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A character cut off by the end of the text is invalid, and testing this first keeps the loop
  // below within s.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds its low six bits: for E2 82 AC, cp goes from 0x2 to 0x82 and
    // then to 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Reject overlong forms and surrogates.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  out = cp;
  return len;
}

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The short escapes: the three every escaped text uses, and for a quoted text
// also the quote, the backslash and the rarer controls (Go's %q forms).
const char* shortEscape(char32_t r, bool quoting) {
  switch (r) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  if (!quoting) return nullptr;
  switch (r) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

enum class Escape {
  Controls,     // escapeControl: the text stays readable as it is
  Quoted,       // quote: also the quote, the backslash and the rarer controls
  QuotedASCII,  // quoteASCII: as Quoted, and every character outside ASCII
};

// Invalid bytes and C0/DEL controls as \xNN, C1 controls as \uNNNN (and, for
// QuotedASCII, every other character outside ASCII as \uNNNN or \UNNNNNNNN),
// the rest as it is.
void appendEscaped(std::string& out, std::string_view s, Escape mode) {
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      // Only the offending byte is consumed and decoding resumes at the next one, so E2 82
      // followed by 'A' becomes \xe2\x82A.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    i += n;
    // Short escapes are tried before the numeric ones, otherwise a newline would come out as \x0a.
    // In Controls mode the bell still falls through to \x07.
    if (const char* e = shortEscape(r, mode != Escape::Controls)) {
      out += e;
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if ((r >= 0x80 && r < 0xA0) ||
               (mode == Escape::QuotedASCII && r >= 0x80 && r < 0x10000)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else if (mode == Escape::QuotedASCII && r >= 0x10000) {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    } else {
      // i has already moved past the character, so its bytes start at i - n.
      out.append(s.substr(i - n, n));
    }
  }
}

}  // namespace

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, Escape::Quoted);
  out += '"';
  return out;
}

std::string quoteASCII(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, Escape::QuotedASCII);
  out += '"';
  return out;
}

std::string escapeControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Backslashes already in s stay single, so a typed \n and an escaped newline look the same in
  // the result.
  appendEscaped(out, s, Escape::Controls);
  return out;
}

std::string formatList(const std::vector<std::string>& items) {
  std::string out = "[";
  out.append(join(items, " ")).append("]");
  return out;
}

double roundTo(double x, int decimals) {
  // Scaling moves the wanted digits in front of the point: 0.125 with 2 decimals becomes 12.5,
  // rounds to 13 and returns as 0.13.
  double p = std::pow(10.0, decimals);
  return std::round(x * p) / p;
}

// The result points into the caller's text and is valid only as long as that text. For all-blank
// input b reaches e and the view is empty.
std::string_view trimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string trim(std::string_view s) { return std::string(trimView(s)); }

// cutset is a set of bytes, not a prefix: trimLeft("abacus", "ab") gives "cus". An empty cutset
// removes nothing.
std::string trimLeft(std::string_view s, std::string_view cutset) {
  size_t b = 0;
  while (b < s.size() && cutset.find(s[b]) != std::string_view::npos) ++b;
  return std::string(s.substr(b));
}

std::string trimRight(std::string_view s, std::string_view cutset) {
  size_t e = s.size();
  while (e > 0 && cutset.find(s[e - 1]) != std::string_view::npos) --e;
  return std::string(s.substr(0, e));
}

// Changes ASCII letters only, so multi-byte UTF-8 sequences and the length survive; hasPrefixFold
// needs the equal length to cut its prefix.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

bool containsFold(std::string_view haystack, std::string_view needle) {
  return toLower(haystack).find(toLower(needle)) != std::string::npos;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // Without a separator the text falls into single bytes, not characters, and an empty text gives
  // an empty list.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The piece after the last separator is added even when empty: "a," gives "a" and "".
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(static_cast<unsigned char>(s[i]))) ++i;
    size_t b = i;
    while (i < s.size() && !isSpace(static_cast<unsigned char>(s[i]))) ++i;
    // Trailing blanks leave i equal to b, and this test keeps them from adding an empty piece.
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would be found at start again and again without advancing it, so the loop
  // would never end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // Continues after the match in s, so inserted text is never searched again: "aaa" with "aa"
    // replaced by "b" gives "ba".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::optional<long long> parseInt(std::string_view s) {
  // from_chars does not accept a leading plus, so it is dropped here.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Comparing the end pointer refuses trailing text such as "12x"; a value too large for long long
  // is refused through ec.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parseDouble(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view t = s;
  if (t[0] == '+') t.remove_prefix(1);
  std::string lower = toLower(t);
  // from_chars reads words like "inf" as numbers, so these spellings are turned away first, in any
  // letter case.
  if (lower == "inf" || lower == "-inf" || lower == "infinity" || lower == "-infinity" ||
      lower == "nan") {
    return std::nullopt;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

std::string formatNumber(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  if (ec != std::errc()) return fmt::format("{}", v);
  // to_chars adds no terminator, so the end pointer bounds the string.
  return std::string(buf, p);
}

}  // namespace korvanta::core
