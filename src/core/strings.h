// Text helpers with the semantics the command line and the formats rely on
// (Go-style %q quoting, %v lists, half-away-from-zero rounding, ASCII folding).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::core {

// %q: double quotes, backslash escapes, non-printables as \x.. or \u.... ;
// valid UTF-8 printable runes are kept as they are.
std::string quote(std::string_view s);
// Go's strconv.QuoteToASCII: quote, with every character outside printable
// ASCII escaped as well (\u.... or \U........).
std::string quoteASCII(std::string_view s);

// %v of a list of texts: "[a b c]".
std::string formatList(const std::vector<std::string>& items);

// Rounded half away from zero to n decimals.
double roundTo(double x, int decimals);

std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);
std::string trimLeft(std::string_view s, std::string_view cutset);
std::string trimRight(std::string_view s, std::string_view cutset);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool containsFold(std::string_view haystack, std::string_view needle);
bool contains(std::string_view haystack, std::string_view needle);
// Whether any of the needles occurs in text (case-sensitive).
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles);
bool hasPrefixFold(std::string_view s, std::string_view prefix);

// Split at every occurrence of sep (Go strings.Split: "" gives [""]).
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Split around runs of white space, no empty pieces (Go strings.Fields).
std::vector<std::string> fields(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// Whole-text numeric parses; nullopt when the text is not entirely a number.
std::optional<long long> parseInt(std::string_view s);
std::optional<double> parseDouble(std::string_view s);
// Go strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
std::optional<bool> parseBool(std::string_view s);

// Go's %g-like shortest form used for JSON-ish numbers in messages ("8", "0.6").
std::string formatNumber(double v);

}  // namespace korvanta::core
