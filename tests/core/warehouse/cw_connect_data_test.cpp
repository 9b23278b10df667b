/*
 * Checks how warehouse connection settings and their optional proxy credentials turn into JSON and
 * back. Expected output is compared as exact text, so key order and number format count as well as
 * values. The credentials write into the same flat object as the host and port, and the connection
 * tests rely on the rules that the credentials tests pin down first. Readers are mostly given
 * objects that already hold values, which shows whether a read replaces, clears or keeps them.
 */
#include "core/warehouse/cw_connect_data.h"

#include <gtest/gtest.h>

#include <string>

#include "core/warehouse/proxy_credentials.h"
#include "tests/support/log_capture.h"

namespace {

using velmora_test::LogCapture;

// A parse failure is recorded without stopping the test, and the object is returned in whatever
// state the parser left it.
json::Object Parse(const char* szText) {
  json::Object obj;
  CBWString strError;
  EXPECT_TRUE(json::Object::FromText(szText, obj, &strError)) << strError;
  return obj;
}

// The user name decides whether anything is written: a password alone gives {}, while "joe" with
// an empty password still writes both keys.
TEST(ProxyCredentials, WrittenOnlyWithAUserName) {
  struct Case {
    CProxyCredentials credentials;
    const char* szExpected;
  };
  const Case kCases[] = {
      {CProxyCredentials(), R"({})"},
      {CProxyCredentials("", "secret"), R"({})"},
      {CProxyCredentials("joe", "secret"), R"({"proxy_username":"joe","proxy_password":"secret"})"},
      {CProxyCredentials("joe", ""), R"({"proxy_username":"joe","proxy_password":""})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szExpected);
    json::Object obj;
    // A fatal check here ends the whole test, so later cases do not run after a failed write.
    ASSERT_TRUE(c.credentials.ToJSON(obj));
    EXPECT_EQ(c.szExpected, obj.ToText());
  }
}

TEST(ProxyCredentials, ReadingFollowsTheUserNameKey) {
  struct Case {
    const char* szJSON;
    bool bOK;
    const char* szUsername;
    const char* szPassword;
    const char* szError;
  };
  const Case kCases[] = {
      {R"({})", true, "", "", ""},
      // A password without a user name is no credentials at all.
      {R"({"proxy_password":"secret"})", true, "", "", ""},
      {R"({"proxy_username":"joe","proxy_password":"secret"})", true, "joe", "secret", ""},
      // The user name read before the failure stays.
      {R"({"proxy_username":"joe"})", false, "joe", "old", "Object didn't have 'proxy_password' property."},
      {R"({"proxy_username":1,"proxy_password":"secret"})", false, "old", "old",
       "Property 'proxy_username' was not a string: "},
      {R"({"proxy_username":"joe","proxy_password":false})", false, "joe", "old",
       "Property 'proxy_password' was not a string: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szJSON);
    LogCapture log;
    // Both fields start as "old" so each case shows what the read touched: {} empties both, a
    // missing password leaves "joe"/"old", and a mistyped user name leaves "old"/"old".
    CProxyCredentials credentials("old", "old");
    CBWString strError;
    EXPECT_EQ(c.bOK, credentials.FromJSON(Parse(c.szJSON), &strError));
    EXPECT_EQ(c.szUsername, credentials.m_strUsername);
    EXPECT_EQ(c.szPassword, credentials.m_strPassword);
    // Position 0 means the message starts with the expected text, so any detail after the colon is
    // free to vary. Successful cases expect "", which matches every message and therefore checks
    // nothing.
    EXPECT_EQ(0u, strError.find(c.szError)) << strError;
    if (!c.bOK) {
      EXPECT_TRUE(log.ContainsSubstring(c.szError));
    }
  }
}

TEST(ProxyCredentials, PasswordOptionalReaderAndMask) {
  CProxyCredentials credentials("old", "old");
  // The same input fails in FromJSON. Here the absent password becomes empty instead of keeping
  // "old".
  ASSERT_TRUE(credentials.FromJSONPasswordOptional(Parse(R"({"proxy_username":"joe"})"), nullptr));
  EXPECT_EQ(CProxyCredentials("joe", ""), credentials);
  ASSERT_TRUE(
      credentials.FromJSONPasswordOptional(Parse(R"({"proxy_username":"ann","proxy_password":"pw"})"), nullptr));
  EXPECT_EQ(CProxyCredentials("ann", "pw"), credentials);
  // With no keys at all, the "ann"/"pw" from the previous read must be cleared.
  ASSERT_TRUE(credentials.FromJSONPasswordOptional(Parse(R"({})"), nullptr));
  EXPECT_EQ(CProxyCredentials(), credentials);
  // Optional covers only an absent password; one of the wrong type still fails.
  EXPECT_FALSE(credentials.FromJSONPasswordOptional(Parse(R"({"proxy_username":"a","proxy_password":3})"), nullptr));

  json::Object obj = Parse(R"({"cw_host":"h","proxy_username":"joe","proxy_password":"secret"})");
  // The six-letter password becomes eight asterisks, so the mask does not follow its length. An
  // object without a password gains no key.
  CProxyCredentials::MaskPassword(obj);
  EXPECT_EQ(R"({"cw_host":"h","proxy_username":"joe","proxy_password":"********"})", obj.ToText());
  json::Object objWithout = Parse(R"({"cw_host":"h"})");
  CProxyCredentials::MaskPassword(objWithout);
  EXPECT_EQ(R"({"cw_host":"h"})", objWithout.ToText());

  json::Object objUser;
  ASSERT_TRUE(CProxyCredentials("joe", "secret").UsernameToJSON(objUser));
  EXPECT_EQ(R"({"proxy_username":"joe"})", objUser.ToText());
}

TEST(CWConnectData, WritesItsKeysFlatBesideOthers) {
  // The object already holds a key, which must survive with the new ones added after it. Default
  // data writes an empty host and port -1, and no credential keys.
  json::Object obj = Parse(R"({"type":"X"})");
  ASSERT_TRUE(CCWConnectData().ToJSON(obj));
  EXPECT_EQ(R"({"type":"X","cw_host":"","cw_port":-1.0})", obj.ToText());

  json::Object objFull;
  ASSERT_TRUE(CCWConnectData("cw.example", 8080, CProxyCredentials("joe", "secret")).ToJSON(objFull));
  EXPECT_EQ(R"({"cw_host":"cw.example","cw_port":8080.0,"proxy_username":"joe","proxy_password":"secret"})",
            objFull.ToText());
}

TEST(CWConnectData, RoundTripsAndRefusesMissingOrMistypedKeys) {
  const CCWConnectData kData("cw.example", 443, CProxyCredentials("joe", "secret"));
  json::Object obj;
  ASSERT_TRUE(kData.ToJSON(obj));
  CCWConnectData read;
  CBWString strError;
  ASSERT_TRUE(read.FromJSON(obj, &strError)) << strError;
  EXPECT_EQ(kData, read);

  struct Case {
    const char* szJSON;
    const char* szError;
  };
  // Each input has a single fault, so the message can come from one key only. The last case shows
  // that an error from the credentials makes the whole read fail.
  const Case kCases[] = {
      {R"({"cw_port":1})", "Object didn't have 'cw_host' property."},
      {R"({"cw_host":"h"})", "Object didn't have 'cw_port' property."},
      {R"({"cw_host":"h","cw_port":"80"})", "Property 'cw_port' was not a number: "},
      {R"({"cw_host":7,"cw_port":80})", "Property 'cw_host' was not a string: "},
      {R"({"cw_host":"h","cw_port":80,"proxy_username":"joe"})", "Object didn't have 'proxy_password' property."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szJSON);
    LogCapture log;
    CCWConnectData data;
    CBWString strCaseError;
    EXPECT_FALSE(data.FromJSON(Parse(c.szJSON), &strCaseError));
    EXPECT_EQ(0u, strCaseError.find(c.szError)) << strCaseError;
  }

  // Without credential keys the credentials read empty.
  CCWConnectData noCredentials("old", 1, CProxyCredentials("u", "p"));
  // The old "u"/"p" would show up in the comparison below if the read left them in place.
  ASSERT_TRUE(noCredentials.FromJSON(Parse(R"({"cw_host":"h","cw_port":80})"), nullptr));
  EXPECT_EQ(CCWConnectData("h", 80, CProxyCredentials()), noCredentials);
}

TEST(CWConnectData, CopyAndSelfCopyKeepEveryMember) {
  CCWConnectData data("h", 1, CProxyCredentials("u", "p"));
  // Source and target are the same object here, so a copy that cleared its target first would lose
  // the values.
  data.Copy(data);
  EXPECT_EQ(CCWConnectData("h", 1, CProxyCredentials("u", "p")), data);
  CCWConnectData other;
  other.Copy(data);
  EXPECT_EQ(data, other);
  CProxyCredentials credentials("u", "p");
  CProxyCredentials& rSame = credentials;
  credentials = rSame;
  EXPECT_EQ(CProxyCredentials("u", "p"), credentials);
}

}  // namespace
