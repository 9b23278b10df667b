// FB::JSAPI: a scripting object as the page sees it: named methods called with a list of
// values. FB::script_error is the one exception that reaches the page as a script error.
//
// Called on the browser's main thread only.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/plugin/variant.h"

namespace FB {

class script_error : public std::runtime_error {
 public:
  explicit script_error(const std::string& strMessage) : std::runtime_error(strMessage) {}
};

class JSAPI {
 public:
  virtual ~JSAPI() = default;
  virtual bool HasMethod(const std::string& strName) const = 0;
  // The method's result; throws script_error for an unknown method or wrong arguments.
  virtual variant Invoke(const std::string& strName, const VariantList& args) = 0;
  virtual std::vector<std::string> getMethodNames() const = 0;
  virtual std::string getDescription() const = 0;
};

using JSAPIPtr = std::shared_ptr<JSAPI>;
using JSAPIWeakPtr = std::weak_ptr<JSAPI>;

}  // namespace FB
