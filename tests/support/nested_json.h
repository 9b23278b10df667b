// JSON text nested to a chosen depth, for the tests of the nesting bound that every reader
// of outside JSON shares.
#pragma once

#include <cstddef>
#include <string>

namespace velmora_test {

// nLevels objects, each the one member "a" of the one around it, with 1 innermost:
// {"a":{"a":1}} for 2. Built without recursion, so any depth can be made.
inline std::string NestedJsonObjects(size_t nLevels) {
  std::string str;
  str.reserve(nLevels * 6 + 1);
  for (size_t n = 0; n < nLevels; ++n) str += R"({"a":)";
  str += "1";
  str.append(nLevels, '}');
  return str;
}

}  // namespace velmora_test
