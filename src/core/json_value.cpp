/*
 * Implements the holder's copies and moves so that value_ points to a value at all times, which
 * lets the accessors dereference it unchecked.
 */
#include "core/json_value.h"

#include <nlohmann/json.hpp>

namespace korvanta::core {

JSONValue::JSONValue()
    : value_(std::make_unique<nlohmann::ordered_json>(nlohmann::ordered_json::object())) {}

JSONValue::JSONValue(nlohmann::ordered_json value)
    : value_(std::make_unique<nlohmann::ordered_json>(std::move(value))) {}

JSONValue::JSONValue(const JSONValue& other)
    : value_(std::make_unique<nlohmann::ordered_json>(*other.value_)) {}

// The moved-from holder keeps a (null) value: the value is never absent.
JSONValue::JSONValue(JSONValue&& other) noexcept
    : value_(std::make_unique<nlohmann::ordered_json>(std::move(*other.value_))) {}

JSONValue& JSONValue::operator=(const JSONValue& other) {
  if (this != &other) *value_ = *other.value_;
  return *this;
}

JSONValue& JSONValue::operator=(JSONValue&& other) noexcept {
  // The old value passes to other and is freed with it; both holders keep a value, and
  // self-assignment changes nothing.
  value_.swap(other.value_);
  return *this;
}

JSONValue::~JSONValue() = default;

}  // namespace korvanta::core
