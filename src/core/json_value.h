// A JSON value held inside a record whose header many files include. The value
// lives behind a pointer so that the header needs only the JSON library's
// forward declarations: nlohmann/json.hpp costs every file that includes it
// seconds of compile time, and only the files that read or write the value
// include it themselves. Copies are deep; the value is never absent.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>

namespace korvanta::core {

class JSONValue {
 public:
  JSONValue();  // an empty object
  // Implicit, so that a record's member is assigned a value directly.
  JSONValue(nlohmann::ordered_json value);  // NOLINT(google-explicit-constructor)
  JSONValue(const JSONValue& other);
  JSONValue(JSONValue&& other) noexcept;
  JSONValue& operator=(const JSONValue& other);
  JSONValue& operator=(JSONValue&& other) noexcept;
  ~JSONValue();

  nlohmann::ordered_json& operator*() { return *value_; }
  const nlohmann::ordered_json& operator*() const { return *value_; }
  nlohmann::ordered_json* operator->() { return value_.get(); }
  const nlohmann::ordered_json* operator->() const { return value_.get(); }
  // Member access as on the value itself ("metadata["reason"]"); usable where
  // nlohmann/json.hpp is included.
  // The key by value: a string literal decays to the pointer the library takes.
  template <typename Key>
  decltype(auto) operator[](Key key) {
    return (*value_)[key];
  }
  template <typename Key>
  decltype(auto) operator[](Key key) const {
    return (*value_)[key];
  }

 private:
  std::unique_ptr<nlohmann::ordered_json> value_;
};

}  // namespace korvanta::core
