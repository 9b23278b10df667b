#include "common/json/json.h"

namespace json {

namespace {
std::string ToCompactText(const Value& value) { return value.dump(-1, ' ', false, Value::error_handler_t::replace); }
}  // namespace

bool Object::FromValue(const Value& value, Object& out) {
  if (!value.is_object()) return false;
  out.m_value = value;
  return true;
}

bool Object::FromText(const std::string& strText, Object& out, CBWString* pStrError) {
  Value value;
  try {
    value = Value::parse(strText);
  } catch (const Value::exception& e) {
    // Not only syntax errors: a number too large for a double is out of range, and text
    // from a peer must never end the process.
    if (pStrError != nullptr) *pStrError = CBWString(std::string(e.what()));
    return false;
  }
  if (FromValue(value, out)) return true;
  if (pStrError != nullptr) *pStrError = "JSON text is not an object";
  return false;
}

std::string Object::ToText() const { return ToCompactText(m_value); }

bool Array::FromValue(const Value& value, Array& out) {
  if (!value.is_array()) return false;
  out.m_value = value;
  return true;
}

std::string Array::ToText() const { return ToCompactText(m_value); }

}  // namespace json
