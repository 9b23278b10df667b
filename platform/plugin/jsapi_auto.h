// FB::JSAPIAuto: a scripting object whose methods are C++ member functions registered by
// name. make_method deduces the argument types from the member function; a call with a
// wrong number of arguments, or an argument that does not convert to its declared type,
// throws script_error before the member function runs. A method whose only parameter is
// FB::CatchAll receives every call and checks its arguments itself.
//
// Registration happens in the constructor of the derived object; calls on the browser's
// main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/plugin/jsapi.h"

namespace FB {

using CallMethodFunctor = std::function<variant(const VariantList& args)>;

namespace detail {

template <class T>
using ArgValue = std::remove_cv_t<std::remove_reference_t<T>>;

template <class T>
ArgValue<T> ConvertArgument(const VariantList& args, size_t nIndex) {
  try {
    return args[nIndex].convert_cast<ArgValue<T>>();
  } catch (const bad_variant_cast& e) {
    throw script_error("Invalid argument conversion at position " + std::to_string(nIndex + 1) + ": " + e.what());
  }
}

template <class R, class F>
variant ResultOf(F&& fnCall) {
  if constexpr (std::is_void_v<R>) {
    fnCall();
    return variant();
  } else {
    return variant(fnCall());
  }
}

template <class C, class R, class... Args, size_t... I>
variant CallWithConverted(C* pObject, R (C::*pfMethod)(Args...), const VariantList& args, std::index_sequence<I...>) {
  // Every argument is converted before the call, so a bad one stops it before it starts.
  std::tuple<ArgValue<Args>...> converted{ConvertArgument<Args>(args, I)...};
  return ResultOf<R>([&] { return (pObject->*pfMethod)(std::get<I>(converted)...); });
}

template <class C, class R, class... Args>
CallMethodFunctor MakeMethod(C* pObject, R (C::*pfMethod)(Args...)) {
  if constexpr (sizeof...(Args) == 1 && (std::is_same_v<ArgValue<Args>, CatchAll> && ...)) {
    return [pObject, pfMethod](const VariantList& args) {
      CatchAll objAll{args};
      return ResultOf<R>([&] { return (pObject->*pfMethod)(objAll); });
    };
  } else {
    return [pObject, pfMethod](const VariantList& args) {
      if (args.size() != sizeof...(Args)) {
        throw script_error("Wrong number of arguments: expected " + std::to_string(sizeof...(Args)) + ", got " +
                           std::to_string(args.size()));
      }
      return CallWithConverted(pObject, pfMethod, args, std::index_sequence_for<Args...>{});
    };
  }
}

}  // namespace detail

// The functor for a member function of the scripting object itself (pObject is `this`,
// so the functor never outlives it).
template <class C, class R, class... Args>
CallMethodFunctor make_method(C* pObject, R (C::*pfMethod)(Args...)) {
  return detail::MakeMethod(pObject, pfMethod);
}

class JSAPIAuto : public JSAPI {
 public:
  explicit JSAPIAuto(std::string strDescription = "<JSAPI-Auto Javascript Object>")
      : m_strDescription(std::move(strDescription)) {}

  bool HasMethod(const std::string& strName) const override { return m_mapMethods.count(strName) != 0; }
  variant Invoke(const std::string& strName, const VariantList& args) override;
  std::vector<std::string> getMethodNames() const override;
  std::string getDescription() const override { return m_strDescription; }

 protected:
  void registerMethod(const std::string& strName, CallMethodFunctor fnMethod);

 private:
  std::string m_strDescription;
  std::map<std::string, CallMethodFunctor> m_mapMethods;
  std::vector<std::string> m_vecOrder;  // registration order
};

}  // namespace FB
