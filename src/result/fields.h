// Records described once. A record that is written and read as JSON gets one
// table of its members: each member's key in the stored documents and how it is
// written. Both JSON directions (and whatever else lists the fields) walk that
// table, so adding a member means adding one row, and a row left out is a
// compile error rather than a field silently lost on reading back.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace korvanta::result {

// How a member appears in the record's JSON.
enum class Emit {
  Always,     // written whatever its value
  OmitEmpty,  // left out when false, zero or empty (a std::optional: when absent)
  Never,      // kept in memory only, never written or read
};

template <typename Rec, typename T>
struct Field {
  const char* key;
  T Rec::*member;
  Emit emit = Emit::OmitEmpty;
};

// Calls f(row) for each row of a table (a tuple of rows), in order.
template <typename Table, typename F>
constexpr void forEachField(const Table& table, F&& f) {
  std::apply([&](const auto&... row) { (f(row), ...); }, table);
}

namespace detail {

// Converts to any member type, so that an aggregate's members can be counted
// by how many of these it accepts. Defined, though never run: an optional
// member's converting constructor names the conversion outside the unevaluated
// check, and an undefined one would then be reported as used.
struct AnyMember {
  template <typename T>
  constexpr operator T() const {
    return T{};
  }
};

template <typename Rec, typename... Given>
constexpr std::size_t memberCount() {
  if constexpr (requires { Rec{Given{}..., AnyMember{}}; }) {
    return memberCount<Rec, Given..., AnyMember>();
  } else {
    return sizeof...(Given);
  }
}

template <typename A, typename B>
constexpr bool sameMember(A a, B b) {
  if constexpr (std::is_same_v<A, B>) {
    return a == b;
  } else {
    return false;
  }
}

}  // namespace detail

// Whether the rows name each data member of the aggregate Rec exactly once.
template <typename Rec, typename Table>
constexpr bool coversEachMemberOnce(const Table& table) {
  std::size_t rows = 0;
  bool distinct = true;
  forEachField(table, [&](const auto& a) {
    ++rows;
    std::size_t same = 0;
    forEachField(table, [&](const auto& b) { same += detail::sameMember(a.member, b.member); });
    distinct = distinct && same == 1;
  });
  return distinct && rows == detail::memberCount<Rec>();
}

// Whether no two written rows share a key.
template <typename Table>
constexpr bool keysAreDistinct(const Table& table) {
  bool distinct = true;
  forEachField(table, [&](const auto& a) {
    if (a.emit == Emit::Never) return;
    std::size_t same = 0;
    forEachField(table, [&](const auto& b) {
      same += b.emit != Emit::Never && std::string_view(a.key) == std::string_view(b.key);
    });
    distinct = distinct && same == 1;
  });
  return distinct;
}

}  // namespace korvanta::result
