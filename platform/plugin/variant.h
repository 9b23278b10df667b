// FB::variant: the value that crosses the scripting bridge between a page and a page
// object (null, boolean, number, text or a list of values), with convert_cast to the
// C++ type a scripting method declares. A conversion that would lose the value throws
// bad_variant_cast.
//
// Plain values: copy freely, one thread at a time per object.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace FB {

class variant;
using VariantList = std::vector<variant>;

// A scripting method that takes this as its only argument receives every argument the
// page passed, however many, and checks them itself.
struct CatchAll {
  VariantList value;
};

// A value could not be converted to the type asked for.
class bad_variant_cast : public std::runtime_error {
 public:
  bad_variant_cast(const std::string& strFrom, const std::string& strTo)
      : std::runtime_error("Invalid conversion from " + strFrom + " to " + strTo), m_strFrom(strFrom), m_strTo(strTo) {}
  const std::string& from() const { return m_strFrom; }
  const std::string& to() const { return m_strTo; }

 private:
  std::string m_strFrom;
  std::string m_strTo;
};

class variant {
 public:
  struct Null {
    bool operator==(const Null&) const = default;
  };

  variant() = default;
  variant(bool b) : m_value(b) {}                                  // NOLINT
  variant(int n) : m_value(static_cast<int64_t>(n)) {}             // NOLINT
  variant(unsigned int u) : m_value(static_cast<int64_t>(u)) {}    // NOLINT
  variant(int64_t n) : m_value(n) {}                               // NOLINT
  variant(double d) : m_value(d) {}                                // NOLINT
  variant(const char* sz) : m_value(std::string(sz ? sz : "")) {}  // NOLINT
  variant(std::string str) : m_value(std::move(str)) {}            // NOLINT
  variant(const std::wstring& wstr);                               // NOLINT: stored as UTF-8
  variant(VariantList list) : m_value(std::move(list)) {}          // NOLINT

  bool empty() const { return std::holds_alternative<Null>(m_value); }
  template <class T>
  bool is_of_type() const {
    return std::holds_alternative<T>(m_value);
  }
  // "null", "bool", "number", "integer", "string" or "list": for messages.
  std::string get_type_name() const;

  // The value as T; throws bad_variant_cast when it has no faithful T form.
  template <class T>
  T convert_cast() const;

  bool operator==(const variant& other) const { return m_value == other.m_value; }

  // A JSON-like text of the value, for printing results ("null", true, 3, "text", [..]).
  std::string ToDisplayText() const;

 private:
  std::variant<Null, bool, int64_t, double, std::string, VariantList> m_value;
};

template <>
bool variant::convert_cast<bool>() const;
template <>
int64_t variant::convert_cast<int64_t>() const;
template <>
int variant::convert_cast<int>() const;
template <>
unsigned int variant::convert_cast<unsigned int>() const;
template <>
double variant::convert_cast<double>() const;
template <>
std::string variant::convert_cast<std::string>() const;
template <>
std::wstring variant::convert_cast<std::wstring>() const;
template <>
VariantList variant::convert_cast<VariantList>() const;
template <>
inline variant variant::convert_cast<variant>() const {
  return *this;
}

}  // namespace FB
