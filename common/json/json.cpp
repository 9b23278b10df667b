#include "common/json/json.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace json {

namespace {

std::string ToCompactText(const Value& value) { return value.dump(-1, ' ', false, Value::error_handler_t::replace); }

// Why the text must not reach the parser, or nothing. The parser would take a NUL byte
// for the end of the text and ignore what follows; nesting is counted on the brackets
// outside strings, which for any text the parser accepts is exactly its nesting.
std::optional<std::string> RefusedBeforeParsing(const std::string& strText) {
  size_t nDepth = 0;
  bool bInString = false;
  bool bEscaped = false;
  for (size_t nAt = 0; nAt < strText.size(); ++nAt) {
    const char ch = strText[nAt];
    if (ch == '\0') return "unexpected NUL byte at offset " + std::to_string(nAt);
    if (bInString) {
      if (bEscaped)
        bEscaped = false;
      else if (ch == '\\')
        bEscaped = true;
      else if (ch == '"')
        bInString = false;
    } else if (ch == '"') {
      bInString = true;
    } else if (ch == '{' || ch == '[') {
      if (++nDepth > MAX_NESTING_DEPTH)
        return "JSON text nests deeper than " + std::to_string(MAX_NESTING_DEPTH) + " levels at offset " +
               std::to_string(nAt);
    } else if ((ch == '}' || ch == ']') && nDepth > 0) {
      --nDepth;
    }
  }
  return std::nullopt;
}

// Whether the value nests deeper than the limit; walks with a stack of its own, so any
// depth can be measured.
bool NestsTooDeep(const Value& value) {
  std::vector<std::pair<const Value*, size_t>> vecPending{{&value, 1}};
  while (!vecPending.empty()) {
    const auto [pValue, nDepth] = vecPending.back();
    vecPending.pop_back();
    if (!pValue->is_structured()) continue;
    if (nDepth > MAX_NESTING_DEPTH) return true;
    for (const Value& child : *pValue)
      if (child.is_structured()) vecPending.emplace_back(&child, nDepth + 1);
  }
  return false;
}

}  // namespace

bool Object::FromValue(const Value& value, Object& out) {
  if (!value.is_object() || NestsTooDeep(value)) return false;
  out.m_value = value;
  return true;
}

bool Object::FromText(const std::string& strText, Object& out, CBWString* pStrError) {
  if (const std::optional<std::string> strRefusal = RefusedBeforeParsing(strText)) {
    if (pStrError != nullptr) *pStrError = CBWString(*strRefusal);
    return false;
  }
  Value value;
  try {
    value = Value::parse(strText);
  } catch (const Value::exception& e) {
    // Not only syntax errors: a number too large for a double is out of range, and text
    // from a peer must never end the process.
    if (pStrError != nullptr) *pStrError = CBWString(std::string(e.what()));
    return false;
  }
  if (!value.is_object()) {
    if (pStrError != nullptr) *pStrError = "JSON text is not an object";
    return false;
  }
  // Moved, not copied: the depth is already known to be within the limit.
  out.m_value = std::move(value);
  return true;
}

std::string Object::ToText() const { return ToCompactText(m_value); }

bool Array::FromValue(const Value& value, Array& out) {
  if (!value.is_array() || NestsTooDeep(value)) return false;
  out.m_value = value;
  return true;
}

std::string Array::ToText() const { return ToCompactText(m_value); }

}  // namespace json
