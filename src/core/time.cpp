/*
 * Converts between system_clock time points and RFC 3339 text. The public format functions are
 * thin wrappers around formatWith, which splits a time into whole seconds for the calendar fields
 * and a non-negative rest for the fraction. parseRFC3339 checks the fixed positions of date and
 * time first, then walks the optional fraction and the required zone.
 */
#include "core/time.h"

#include <fmt/core.h>

#include <ctime>

#include "core/strings.h"

namespace korvanta::core {
namespace {

std::string formatWith(SystemTime t, bool utc, bool nano) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // The cast rounds towards zero, which is too late for times before 1970: -0.25 s gives 0, so
  // step back to -1 and let ns become 750000000.
  if (secs > t) secs -= std::chrono::seconds(1);
  long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  if (utc) {
    ::gmtime_r(&tt, &tm);
  } else {
    ::localtime_r(&tt, &tm);
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nano && ns > 0) {
    // Padding to nine digits keeps the leading zeros, so 5 ms becomes "005000000" and then ".005".
    std::string frac = fmt::format("{:09}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    // The sign is taken before off is made positive: -12600 gives "-03:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

}  // namespace

std::string formatRFC3339(SystemTime t) { return formatWith(t, false, false); }
std::string formatRFC3339Nano(SystemTime t) { return formatWith(t, false, true); }
std::string formatRFC3339UTC(SystemTime t) { return formatWith(t, true, false); }

Result<SystemTime> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail(errorf("parsing time {} as RFC 3339: invalid format", quote(s))); };
  // The shortest valid text is 19 characters of date and time plus "Z", so the fixed indexes below
  // stay in range.
  if (s.size() < 20) return bad();
  auto num = [&](size_t pos, size_t len) -> long long {
    auto v = parseInt(s.substr(pos, len));
    // -1 stands for text that is not a number and fails the range checks on the fields.
    return v ? *v : -1;
  };
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      s[13] != ':' || s[16] != ':') {
    return bad();
  }
  std::tm tm{};
  long long y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
            se = num(17, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      se < 0 || se > 60) {
    return bad();
  }
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(mo - 1);
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(h);
  tm.tm_min = static_cast<int>(mi);
  tm.tm_sec = static_cast<int>(se);
  size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    size_t b = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == b) return bad();
    std::string frac(s.substr(b, i - b));
    // Pads or cuts to nine digits, so "12" means 120000000 ns and digits past the ninth are
    // dropped.
    frac.resize(9, '0');
    nanos = *parseInt(frac.substr(0, 9));
  }
  if (i >= s.size()) return bad();
  long offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    if (i + 1 != s.size()) return bad();
  } else if (s[i] == '+' || s[i] == '-') {
    if (s.size() != i + 6 || s[i + 3] != ':') return bad();
    long long oh = num(i + 1, 2), om = num(i + 4, 2);
    if (oh < 0 || om < 0) return bad();
    offset = static_cast<long>(oh * 3600 + om * 60);
    if (s[i] == '-') offset = -offset;
  } else {
    return bad();
  }
  // timegm reads the fields as UTC, so the offset is taken off: 10:04:05+01:00 becomes 09:04:05
  // UTC. A second of 60 rolls into the next minute.
  std::time_t tt = ::timegm(&tm) - offset;
  return std::chrono::system_clock::from_time_t(tt) + std::chrono::nanoseconds(nanos);
}

}  // namespace korvanta::core
