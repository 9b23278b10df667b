/*
 * Calls C++ methods by name through Invoke and checks how their arguments and results are
 * converted. CountingAPI registers five methods, and each raises nCalls when its body runs, so a
 * test can tell a call refused during argument matching from one that went through. The last test
 * exercises the variant conversions directly, without an object.
 */
#include "platform/plugin/jsapi_auto.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class CountingAPI : public FB::JSAPIAuto {
 public:
  CountingAPI() {
    // getMethodNames is expected to list the methods in the order registered here, so moving a
    // line breaks that check.
    registerMethod("add", FB::make_method(this, &CountingAPI::Add));
    registerMethod("greet", FB::make_method(this, &CountingAPI::Greet));
    registerMethod("flag", FB::make_method(this, &CountingAPI::Flag));
    registerMethod("count", FB::make_method(this, &CountingAPI::Count));
    registerMethod("touch", FB::make_method(this, &CountingAPI::Touch));
  }
  int Add(int a, int b) {
    ++nCalls;
    return a + b;
  }
  std::string Greet(const std::wstring& name) {
    ++nCalls;
    return "hello " + FB::variant(name).convert_cast<std::string>();
  }
  bool Flag(bool b) {
    ++nCalls;
    return !b;
  }
  int Count(const FB::CatchAll& args) {
    ++nCalls;
    return static_cast<int>(args.value.size());
  }
  void Touch() { ++nCalls; }

  int nCalls = 0;
};

TEST(JSAPIAutoTest, WrongCountOrTypeIsAScriptErrorBeforeTheMethodRuns) {
  struct Case {
    const char* szMethod;
    FB::VariantList args;
  };
  // Besides wrong counts and an unknown name, the rows hold values that the parameter type cannot
  // take without loss: 2.5 has a fraction, 1 << 40 needs more than 32 bits, and the byte 0xff is
  // never valid UTF-8.
  const Case kRefused[] = {
      {"add", {1}},
      {"add", {1, 2, 3}},
      {"add", {1, "two"}},
      {"add", {1, 2.5}},
      {"add", {1, FB::variant()}},
      {"add", {int64_t{1} << 40, 1}},
      {"greet", {}},
      {"greet", {FB::VariantList{}}},
      {"greet", {std::string("\xff")}},
      {"flag", {"maybe"}},
      {"touch", {1}},
      {"nothere", {}},
  };
  CountingAPI objAPI;
  for (const Case& c : kRefused) {
    SCOPED_TRACE(std::string(c.szMethod) + " " + FB::variant(c.args).ToDisplayText());
    EXPECT_THROW(objAPI.Invoke(c.szMethod, c.args), FB::script_error);
  }
  // One object serves every row, so a body that ran for any of them would show here.
  EXPECT_EQ(objAPI.nCalls, 0);
}

TEST(JSAPIAutoTest, ConvertsArgumentsAndResults) {
  CountingAPI objAPI;
  EXPECT_EQ(objAPI.Invoke("add", {2, "40"}), FB::variant(42));
  // 2.0 has no fraction to lose and becomes 2, true becomes 1, and the sum is 3.
  EXPECT_EQ(objAPI.Invoke("add", {2.0, true}), FB::variant(3));
  EXPECT_EQ(objAPI.Invoke("greet", {"w\xc3\xb6rld"}), FB::variant("hello w\xc3\xb6rld"));
  EXPECT_EQ(objAPI.Invoke("greet", {7}), FB::variant("hello 7"));
  EXPECT_EQ(objAPI.Invoke("flag", {0}), FB::variant(true));
  // The catch-all method receives every call and counts the arguments itself.
  EXPECT_EQ(objAPI.Invoke("count", {}), FB::variant(0));
  EXPECT_EQ(objAPI.Invoke("count", {1, "a", FB::variant()}), FB::variant(3));
  EXPECT_TRUE(objAPI.Invoke("touch", {}).empty());
  // Two calls each of add, greet and count, plus one each of flag and touch.
  EXPECT_EQ(objAPI.nCalls, 8);
  EXPECT_EQ(objAPI.getMethodNames(), (std::vector<std::string>{"add", "greet", "flag", "count", "touch"}));
  EXPECT_EQ(objAPI.getDescription(), "<JSAPI-Auto Javascript Object>");
}

TEST(VariantTest, ConversionsKeepTheValueOrThrow) {
  EXPECT_EQ(FB::variant(2.5).convert_cast<std::string>(), "2.5");
  EXPECT_EQ(FB::variant(int64_t{-3}).convert_cast<std::string>(), "-3");
  EXPECT_EQ(FB::variant(true).convert_cast<std::string>(), "true");
  EXPECT_EQ(FB::variant("1").convert_cast<bool>(), true);
  EXPECT_THROW(FB::variant().convert_cast<std::string>(), FB::bad_variant_cast);
  EXPECT_THROW(FB::variant(-1).convert_cast<unsigned int>(), FB::bad_variant_cast);
  EXPECT_THROW(FB::variant("12x").convert_cast<int>(), FB::bad_variant_cast);
  // The bytes c0 80 are an overlong form of NUL, which UTF-8 forbids, so the conversion must throw
  // rather than yield a character.
  EXPECT_THROW(FB::variant(std::string("a\xc0\x80")).convert_cast<std::wstring>(), FB::bad_variant_cast);
  EXPECT_EQ(FB::variant(std::wstring(L"\u00e9")).convert_cast<std::string>(), "\xc3\xa9");
  EXPECT_EQ(FB::variant(FB::VariantList{1, "a\"b", FB::variant()}).ToDisplayText(), "[1,\"a\\\"b\",null]");
}

}  // namespace
