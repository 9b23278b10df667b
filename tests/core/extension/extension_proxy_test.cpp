// The proxy callbacks of interface 2, with stand-in credential and proxy sources, and once
// each through the system's own: the credential cache and the proxy environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/extension/extension.h"
#include "core/warehouse/chromium_setup.h"
#include "core/warehouse/lib_chromium.h"
#include "core/warehouse/proxy_credentials.h"
#include "core/warehouse/velmora_toolkit.h"
#include "tests/support/log_capture.h"

namespace {

using velmora_test::LogCapture;

VX2Char* HostString(const char* sz) {
  const size_t nLength = std::char_traits<char>::length(sz);
  // The length excludes the terminator, yet the copy below writes nLength + 1 characters, so this
  // relies on VL2_AllocString leaving room for it: "old-pw" asks for 6 and writes 7.
  VX2Char* szCopy = CExtension::VL2_AllocString(nullptr, nLength);
  std::copy(sz, sz + nLength + 1, szCopy);
  return szCopy;
}

// Both spellings are listed because environment names are case-sensitive; one left set could
// change what the default proxy look-up finds.
const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// The proxy sources and the environment are shared by the whole process, so the fixture puts back
// what a test changes.
class ExtensionProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* szName : kProxyVariables) {
      const char* szValue = std::getenv(szName);
      // The value is copied before unsetenv, which may invalidate getenv's pointer; the flag tells
      // a variable set to nothing from one that wasn't set.
      m_vecSaved.push_back({szName, szValue != nullptr, szValue != nullptr ? szValue : ""});
      unsetenv(szName);
    }
  }
  void TearDown() override {
    CExtension::SetProxySourcesForTesting({}, {});
    for (const Saved& saved : m_vecSaved) {
      if (saved.bSet)
        setenv(saved.strName.c_str(), saved.strValue.c_str(), 1);
      else
        unsetenv(saved.strName.c_str());
    }
  }

  // Credentials answered by the test: records what it was asked.
  void StandInCredentials(bool bAnswer, CProxyCredentials objAnswer) {
    CExtension::SetProxySourcesForTesting(
        [this, bAnswer, objAnswer](const CBWString& strHost, const CBWString& strRealm, CProxyCredentials* pCred) {
          // pCred comes in with the credentials tried last, so they are noted before the answer
          // overwrites them.
          m_vecAsked.push_back(std::string(strHost.c_str()) + "|" + strRealm.c_str() + "|" +
                               pCred->m_strUsername.c_str() + "|" + pCred->m_strPassword.c_str());
          if (bAnswer) *pCred = objAnswer;
          return bAnswer;
        },
        {});
  }

  // Proxy answers given by the test; each notes whether the thread held a message loop.
  void StandInServer(bool bAnswer, CProxyResolver::ProxyServer objAnswer) {
    CExtension::SetProxySourcesForTesting({}, [this, bAnswer, objAnswer](const char*, CProxyResolver::ProxyServer* p) {
      // Checked from within the source, since the loop is expected to be gone once the callback
      // returns.
      m_bLoopHeld = CChromiumSetup::GetThreadMessageLoop() != nullptr;
      if (bAnswer) *p = objAnswer;
      return bAnswer;
    });
  }

  // Copies the answer before giving the host string back, so tests can compare plain text; null
  // becomes "(null)", which can't be confused with "direct".
  std::string ProxyFor(const char* szURL) {
    VX2Char* szProxy = CExtension::VL2_GetProxyServerForURL(nullptr, szURL);
    const std::string strProxy = szProxy != nullptr ? szProxy : "(null)";
    CExtension::VL2_FreeString(nullptr, szProxy);
    return strProxy;
  }

  struct Saved {
    std::string strName;
    bool bSet;
    std::string strValue;
  };
  std::vector<Saved> m_vecSaved;
  std::vector<std::string> m_vecAsked;
  bool m_bLoopHeld = false;
  LogCapture m_log;
};

TEST_F(ExtensionProxyTest, CredentialsReplaceBothPointersWithNewHostStrings) {
  StandInCredentials(true, CProxyCredentials("ann", "s3cret-pw"));
  VX2Char* szOldUser = HostString("old-user");
  VX2Char* szOldPassword = HostString("old-pw");
  VX2ProxyCredentials objCred{szOldUser, szOldPassword};

  ASSERT_TRUE(CExtension::VL2_GetProxyCredentials(nullptr, "http://proxy.example:3128", "Office", &objCred));
  // The credentials the module tried last go to the source, so it can tell a repeat.
  EXPECT_EQ(m_vecAsked, std::vector<std::string>{"http://proxy.example:3128|Office|old-user|old-pw"});
  // The module still owns the old strings, so the host has to hand out new ones rather than write
  // over or free them.
  EXPECT_NE(objCred.m_szUsername, szOldUser);
  EXPECT_NE(objCred.m_szPassword, szOldPassword);
  EXPECT_STREQ(objCred.m_szUsername, "ann");
  EXPECT_STREQ(objCred.m_szPassword, "s3cret-pw");
  // The password that was handed over must stay out of the log.
  EXPECT_FALSE(m_log.ContainsSubstring("s3cret-pw"));

  // The module owns all four strings and frees them through the host.
  for (VX2Char* sz : {szOldUser, szOldPassword, objCred.m_szUsername, objCred.m_szPassword})
    CExtension::VL2_FreeString(nullptr, sz);

  // Null strings from the module are empty credentials.
  VX2ProxyCredentials objEmpty{nullptr, nullptr};
  ASSERT_TRUE(CExtension::VL2_GetProxyCredentials(nullptr, "socks5://s:1080", "r", &objEmpty));
  // Four fields, the last two empty: host, realm, user name and password.
  EXPECT_EQ(m_vecAsked.back(), "socks5://s:1080|r||");
  CExtension::VL2_FreeString(nullptr, objEmpty.m_szUsername);
  CExtension::VL2_FreeString(nullptr, objEmpty.m_szPassword);
}

TEST_F(ExtensionProxyTest, RefusedOrIncompleteCredentialRequestsLeaveTheRecordAlone) {
  StandInCredentials(false, CProxyCredentials());
  // An array on the stack, not a host string: it works here because a refused request must neither
  // free nor replace it.
  VX2Char szUser[] = "u";
  VX2ProxyCredentials objCred{szUser, nullptr};
  EXPECT_FALSE(CExtension::VL2_GetProxyCredentials(nullptr, "http://p:1", "r", &objCred));
  EXPECT_TRUE(
      m_log.Contains("Call CVelmoraToolkit::GetSystemProxyCredentials(strHost, strRealm, &objCredentials) failed"));
  EXPECT_EQ(objCred.m_szUsername, szUser);
  EXPECT_EQ(objCred.m_szPassword, nullptr);

  struct Case {
    const char* szHost;
    const char* szRealm;
    VX2ProxyCredentials* pCred;
    const char* szReport;
  };
  // In the first row host and realm are both null and the host is reported, which fixes the order
  // of those two checks.
  const Case kCases[] = {
      {nullptr, nullptr, &objCred, "Handed in NULL szProxyHost"},
      {"http://p:1", nullptr, &objCred, "Handed in NULL szProxyRealm"},
      {"http://p:1", "r", nullptr, "Handed in NULL pProxyCredentials"},
  };
  // Emptied because the refused request above did reach the source; staying empty shows that
  // requests with null arguments don't.
  m_vecAsked.clear();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szReport);
    m_log.Clear();
    EXPECT_FALSE(CExtension::VL2_GetProxyCredentials(nullptr, c.szHost, c.szRealm, c.pCred));
    EXPECT_TRUE(m_log.Contains(c.szReport));
  }
  EXPECT_TRUE(m_vecAsked.empty());
  EXPECT_EQ(objCred.m_szUsername, szUser);
}

TEST_F(ExtensionProxyTest, CredentialsComeFromTheSystemsCacheByDefault) {
  CVelmoraToolkit::CacheProxyCredentials("http://cached.example:8080", "Cache Realm",
                                         CProxyCredentials("cached-user", "cached-pw"));
  VX2ProxyCredentials objCred{nullptr, nullptr};
  ASSERT_TRUE(CExtension::VL2_GetProxyCredentials(nullptr, "http://cached.example:8080", "Cache Realm", &objCred));
  EXPECT_STREQ(objCred.m_szUsername, "cached-user");
  EXPECT_STREQ(objCred.m_szPassword, "cached-pw");
  CExtension::VL2_FreeString(nullptr, objCred.m_szUsername);
  CExtension::VL2_FreeString(nullptr, objCred.m_szPassword);
}

TEST_F(ExtensionProxyTest, ProxyTypesBecomeProtocolTexts) {
  struct Case {
    int eType;
    const char* szHost;
    int nPort;
    const char* szExpected;
    const char* szProtocol;
    const char* szWarning;
  };
  // Types 1 to 5 map to protocols; 0, 6 and 42 end in a direct connection with a warning. For 6
  // and 42 the log line still carries the host and port found, though the answer is just "direct".
  const Case kCases[] = {
      {0, "", 0, "direct", "direct", "No proxy type given, trying direct connection."},
      {1, "", 0, "direct", "direct", nullptr},
      {2, "secure.example", 443, "https://secure.example:443", "https", nullptr},
      {3, "web.example", 3128, "http://web.example:3128", "http", nullptr},
      {4, "old.example", 1080, "socks4://old.example:1080", "socks4", nullptr},
      {5, "socks.example", 1081, "socks5://socks.example:1081", "socks5", nullptr},
      {6, "odd.example", 1, "direct", "direct", "Unknown proxy type given, trying direct connection."},
      {42, "odd.example", 1, "direct", "direct", "Unknown proxy type 42, trying direct connection."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.eType);
    StandInServer(true, {c.eType, c.szHost, c.nPort});
    m_log.Clear();
    EXPECT_EQ(ProxyFor("http://game.example/lobby"), c.szExpected);
    // The loop must exist during the look-up and be gone afterwards, so a call leaves the thread
    // as it found it.
    EXPECT_TRUE(m_bLoopHeld);
    EXPECT_EQ(CChromiumSetup::GetThreadMessageLoop(), nullptr);
    EXPECT_TRUE(m_log.Contains(std::string("For URL http://game.example/lobby found proxy with protocol '") +
                               c.szProtocol + "', host " + c.szHost + " and port " + std::to_string(c.nPort)));
    if (c.szWarning != nullptr) {
      // The lines are searched by hand because the message and its level have to belong to the
      // same line.
      bool bWarned = false;
      for (const velmora_test::CapturedLine& line : m_log.Lines())
        bWarned = bWarned || (line.message == c.szWarning && line.level == 4);
      EXPECT_TRUE(bWarned);
    }
  }
}

TEST_F(ExtensionProxyTest, FailedLookUpsGiveNull) {
  StandInServer(false, {});
  EXPECT_EQ(CExtension::VL2_GetProxyServerForURL(nullptr, "http://x.example/"), nullptr);
  EXPECT_TRUE(m_log.Contains("Call objProxyResolver.ResolveProxy(szURL, &objProxyServer) failed"));
  // The message loop is released on the failure path as well.
  EXPECT_EQ(CChromiumSetup::GetThreadMessageLoop(), nullptr);

  EXPECT_EQ(CExtension::VL2_GetProxyServerForURL(nullptr, nullptr), nullptr);
  EXPECT_TRUE(m_log.Contains("Handed in NULL szURL"));

  // The switch stays on until it is turned off. The check in between uses EXPECT, so a failure
  // there still reaches the line that resets it.
  CLibChromium::SimulateSetUpFailureForTesting(true);
  EXPECT_EQ(CExtension::VL2_GetProxyServerForURL(nullptr, "http://x.example/"), nullptr);
  CLibChromium::SimulateSetUpFailureForTesting(false);
  EXPECT_TRUE(m_log.Contains("CLibChromium::VerifyInitialized() is false"));
}

TEST_F(ExtensionProxyTest, TheSystemsProxySettingsByDefault) {
  // SetUp has cleared the other proxy variables, so this one alone decides.
  setenv("all_proxy", "socks5://socks.example:1080", 1);
  EXPECT_EQ(ProxyFor("http://game.example/"), "socks5://socks.example:1080");
  // all_proxy is still set, but the host's entry in no_proxy wins over it. The changed answer also
  // shows that the environment is read again for the second call.
  setenv("no_proxy", "game.example", 1);
  EXPECT_EQ(ProxyFor("http://game.example/"), "direct");
}

}  // namespace
