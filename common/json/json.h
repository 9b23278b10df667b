// The JSON object model of the librarian protocol and the content descriptors.
//
// json::Object always holds a JSON object and json::Array always a JSON array at their
// top level; their members and elements may be any JSON value. Values keep insertion
// order (nlohmann::ordered_json), so keys are written in the order they were first set.
// Plain values: one thread at a time per object, copied freely.
//
// Text and values that nest arrays and objects deeper than MAX_NESTING_DEPTH are refused:
// copying, comparing and writing a value recurse once per level, so an unbounded depth
// from a peer would run the stack out.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "common/text/bw_string.h"

namespace json {

using Value = nlohmann::ordered_json;

// The deepest nesting of arrays and objects taken (the top-level object is level 1). The
// messages of the system nest at most 5 levels.
constexpr size_t MAX_NESTING_DEPTH = 64;

class Object {
 public:
  Object() : m_value(Value::object()) {}

  // False (out untouched) when the value is not a JSON object or nests too deep.
  static bool FromValue(const Value& value, Object& out);
  // Parses JSON text whose top level is an object. Text holding a NUL byte or nesting
  // deeper than MAX_NESTING_DEPTH is refused before parsing. On failure the reason (the
  // parser's message, or "JSON text is not an object") goes into *pStrError when given;
  // out stays untouched.
  static bool FromText(const std::string& strText, Object& out, CBWString* pStrError = nullptr);

  const Value& GetValue() const { return m_value; }
  // Compact JSON text; invalid UTF-8 in strings is written as U+FFFD rather than throwing.
  std::string ToText() const;

  bool HasMember(const char* szName) const { return m_value.contains(szName); }
  // Inserts the member at the end, or replaces the value of an existing member in place.
  void SetMember(const char* szName, Value value) { m_value[szName] = std::move(value); }
  size_t size() const { return m_value.size(); }
  bool empty() const { return m_value.empty(); }

  friend bool operator==(const Object& a, const Object& b) { return a.m_value == b.m_value; }

 private:
  Value m_value;
};

class Array {
 public:
  Array() : m_value(Value::array()) {}

  // False (out untouched) when the value is not a JSON array or nests too deep.
  static bool FromValue(const Value& value, Array& out);

  const Value& GetValue() const { return m_value; }
  std::string ToText() const;

  void Append(Value value) { m_value.push_back(std::move(value)); }
  size_t size() const { return m_value.size(); }
  bool empty() const { return m_value.empty(); }

  friend bool operator==(const Array& a, const Array& b) { return a.m_value == b.m_value; }

 private:
  Value m_value;
};

}  // namespace json
