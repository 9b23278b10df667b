/*
 * Looks methods up by name in a map and lists them from a vector kept in registration order.
 */
#include "platform/plugin/jsapi_auto.h"

namespace FB {

variant JSAPIAuto::Invoke(const std::string& strName, const VariantList& args) {
  const auto it = m_mapMethods.find(strName);
  if (it == m_mapMethods.end()) throw script_error("Method not found: " + strName);
  return it->second(args);
}

std::vector<std::string> JSAPIAuto::getMethodNames() const { return m_vecOrder; }

void JSAPIAuto::registerMethod(const std::string& strName, CallMethodFunctor fnMethod) {
  // Registering a name again replaces its functor but keeps its place in the list.
  if (m_mapMethods.count(strName) == 0) m_vecOrder.push_back(strName);
  m_mapMethods[strName] = std::move(fnMethod);
}

}  // namespace FB
