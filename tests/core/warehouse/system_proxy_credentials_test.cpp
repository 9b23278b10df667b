/*
 * Exercises how proxy credentials are obtained: the proxy string is parsed, the cache is asked by
 * host and realm, then the keychain by server, and only then is the user prompted through an
 * external program. The tests put a shell script in that program's place and exchange
 * NUL-terminated fields with it. An answer goes into the cache, and into the keychain too when the
 * user wants it remembered. Credentials that are already filled in when passed count as rejected
 * and lead to a new prompt. The last test runs the real prompt program without a display.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/warehouse/proxy_credentials.h"
#include "core/warehouse/velmora_toolkit.h"
#include "platform/credential_prompt.h"
#include "platform/keychain.h"
#include "tests/support/hang_bound.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A field counts only once its NUL is found: "a\0\0" gives "a" and an empty field, while the b of
// "a\0b" is dropped. An empty last field of a prompt is therefore kept.
std::vector<std::string> SplitNul(const std::string& strData) {
  std::vector<std::string> vecFields;
  size_t nStart = 0;
  for (size_t nEnd = strData.find('\0'); nEnd != std::string::npos; nEnd = strData.find('\0', nStart)) {
    vecFields.push_back(strData.substr(nStart, nEnd - nStart));
    nStart = nEnd + 1;
  }
  return vecFields;
}

std::string Nul(const std::vector<std::string>& vecFields) {
  std::string strOut;
  // '\0' is a char here, so one zero byte is appended; the string literal "\0" would append
  // nothing.
  for (const std::string& str : vecFields) strOut += str + '\0';
  return strOut;
}

// A stand-in prompt program: records the texts it is given and how often it ran, and
// answers what the test put in its answer file.
class SystemProxyCredentialsTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The script overwrites prompt-input on each run, so PromptInput() shows the latest prompt,
    // but appends to prompt-runs, where one line stands for one run. Its output is the raw content
    // of prompt-answer.
    const fs::path script = m_dir->WriteFile("prompt.sh", "#!/bin/sh\ncat > '" + (root() / "prompt-input").string() +
                                                              "'\necho run >> '" + (root() / "prompt-runs").string() +
                                                              "'\ncat '" + (root() / "prompt-answer").string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    platform::SetPromptProgramForTesting(script.string());
    // A new in-memory keychain for each test keeps the user's real one out of play. The credential
    // cache is not replaced here, and the tests below each use host names of their own, so that an
    // entry left by one is not met by another.
    m_spKeychain = platform::CreateMemoryKeychain();
    CVelmoraToolkit::SetKeychainForTesting(m_spKeychain);
    // Cancel is the default, so a prompt that a test did not plan for gives no credentials.
    Answer({"CANCEL"});
  }
  void TearDown() override {
    platform::SetPromptProgramForTesting("");
    CVelmoraToolkit::SetKeychainForTesting(nullptr);
    TempDirTest::TearDown();
  }

  void Answer(const std::vector<std::string>& vecFields) { m_dir->WriteFile("prompt-answer", Nul(vecFields)); }
  std::vector<std::string> PromptInput() const { return SplitNul(velmora_test::ReadFile(root() / "prompt-input")); }
  size_t PromptRuns() const {
    const std::string str = velmora_test::ReadFile(root() / "prompt-runs");
    return static_cast<size_t>(std::count(str.begin(), str.end(), '\n'));
  }
  std::string KeychainPassword(const std::string& strProtocol, const std::string& strServer, int nPort,
                               const std::string& strAccount) {
    std::string strPassword;
    std::string strError;
    // The result is ignored: the tests take an empty password to mean that no item is stored, and
    // so could not tell a stored empty password from none.
    m_spKeychain->FindPassword({strProtocol, strServer, nPort}, strAccount, strPassword, strError);
    return strPassword;
  }

  std::shared_ptr<platform::Keychain> m_spKeychain;
};

TEST(ParseProxyHostTest, FormsTable) {
  struct Case {
    const char* szHost;
    bool bValid;
    uint32_t eProtocol;
    const char* szServer;
    int nPort;
    const char* szReport;  // a further log text expected on failure
  };
  const Case cases[] = {
      {"http://proxy.lan:8080", true, CVelmoraToolkit::PROTOCOL_HTTP_PROXY, "proxy.lan", 8080, nullptr},
      {"https://secure.lan", true, CVelmoraToolkit::PROTOCOL_HTTPS_PROXY, "secure.lan", 80, nullptr},
      {"socks5://s.lan:1080", true, CVelmoraToolkit::PROTOCOL_SOCKS, "s.lan", 1080, nullptr},
      {"socks4://s.lan:1080", true, CVelmoraToolkit::PROTOCOL_SOCKS, "s.lan", 1080, nullptr},
      {"socks://s.lan:1", true, CVelmoraToolkit::PROTOCOL_SOCKS, "s.lan", 1, nullptr},
      {"proxy.lan:3128", true, CVelmoraToolkit::PROTOCOL_HTTP_PROXY, "proxy.lan", 3128, nullptr},
      {"proxy.lan", true, CVelmoraToolkit::PROTOCOL_HTTP_PROXY, "proxy.lan", 80, nullptr},
      {"ftp://f.lan:21", false, 0, "", 0, "Unknown protocol string 'ftp'"},
      {"HTTP://p.lan:1", false, 0, "", 0, "Unknown protocol string 'HTTP'"},
      {"http:p.lan:8080", false, 0, "", 0, nullptr},
      {"http://p.lan:80:1", false, 0, "", 0, nullptr},
      {"http://p.lan:eighty", false, 0, "", 0, "CInt::FromString(vecParts[2], nPort)"},
      {"p.lan:eighty", false, 0, "", 0, "CInt::FromString(vecParts[1], nPort)"},
  };
  for (const Case& c : cases) {
    velmora_test::LogCapture log;
    uint32_t eProtocol = 0;
    CBWString strServer;
    int nPort = 0;
    EXPECT_EQ(c.bValid, CVelmoraToolkit::ParseProxyHost(c.szHost, &eProtocol, &strServer, &nPort)) << c.szHost;
    EXPECT_TRUE(log.Contains(std::string("Parsing proxy server '") + c.szHost + "'")) << c.szHost;
    if (c.bValid) {
      EXPECT_EQ(c.eProtocol, eProtocol) << c.szHost;
      EXPECT_EQ(c.szServer, strServer.GetUTF8()) << c.szHost;
      EXPECT_EQ(c.nPort, nPort) << c.szHost;
    } else {
      EXPECT_TRUE(log.Contains(std::string("Invalid proxy host string: '") + c.szHost + "'")) << c.szHost;
      if (c.szReport != nullptr) {
        EXPECT_TRUE(log.ContainsSubstring(c.szReport)) << c.szHost;
      }
    }
  }
}

TEST_F(SystemProxyCredentialsTest, FirstAskPromptsThenCacheAnswers) {
  Answer({"LOGIN", "0", "alice", "s3cret"});
  CProxyCredentials objCredentials;
  ASSERT_TRUE(CVelmoraToolkit::GetSystemProxyCredentials("http://first.lan:8080", "Staff only", &objCredentials));
  EXPECT_EQ(CProxyCredentials("alice", "s3cret"), objCredentials);
  EXPECT_EQ((std::vector<std::string>{"To play this game, you must log in to the proxy server http://first.lan:8080.",
                                      "Staff only", "Log In", "Cancel", "Remember this password in my keychain",
                                      "Username", "Password", ""}),
            PromptInput());
  EXPECT_EQ("", KeychainPassword("htpx", "first.lan", 8080, "alice")) << "not remembered unless asked";

  // The same proxy and realm: the cache answers, without a prompt.
  CProxyCredentials objAgain;
  ASSERT_TRUE(CVelmoraToolkit::GetSystemProxyCredentials("http://first.lan:8080", "Staff only", &objAgain));
  EXPECT_EQ(objCredentials, objAgain);
  EXPECT_EQ(1u, PromptRuns());
  CProxyCredentials objCached;
  ASSERT_TRUE(CVelmoraToolkit::GetCachedProxyCredentials("http://first.lan:8080", "Staff only", &objCached));
  EXPECT_EQ(objCredentials, objCached);
  // The cache is keyed by realm as well as host, and a null output pointer fails even for an entry
  // that exists.
  EXPECT_FALSE(CVelmoraToolkit::GetCachedProxyCredentials("http://first.lan:8080", "Other", &objCached));
  EXPECT_FALSE(CVelmoraToolkit::GetCachedProxyCredentials("http://first.lan:8080", "Staff only", nullptr));
}

TEST_F(SystemProxyCredentialsTest, RememberedAnswerServesOtherRealmsFromTheKeychain) {
  Answer({"LOGIN", "1", "bob", "pa\xc3\xa9ss"});
  CProxyCredentials objCredentials;
  ASSERT_TRUE(CVelmoraToolkit::GetSystemProxyCredentials("https://keep.lan:3128", "Realm A", &objCredentials));
  EXPECT_EQ("pa\xc3\xa9ss", KeychainPassword("htsx", "keep.lan", 3128, "bob"));

  // With CANCEL waiting in the answer file and only Realm A in the cache, the credentials for
  // Realm B have to come from the keychain. They are then cached under Realm B too.
  Answer({"CANCEL"});
  CProxyCredentials objOtherRealm;
  ASSERT_TRUE(CVelmoraToolkit::GetSystemProxyCredentials("https://keep.lan:3128", "Realm B", &objOtherRealm));
  EXPECT_EQ(CProxyCredentials("bob", "pa\xc3\xa9ss"), objOtherRealm);
  EXPECT_EQ(1u, PromptRuns());
  CProxyCredentials objCached;
  EXPECT_TRUE(CVelmoraToolkit::GetCachedProxyCredentials("https://keep.lan:3128", "Realm B", &objCached));

  // Saving again for the same account replaces the password; another account is added.
  Answer({"LOGIN", "1", "bob", "new"});
  // These are just what the cache and the keychain hold by now, so both have to be passed over:
  // taking either again would hand back the password that was rejected.
  CProxyCredentials objRejected("bob", "pa\xc3\xa9ss");
  ASSERT_TRUE(CVelmoraToolkit::GetSystemProxyCredentials("https://keep.lan:3128", "Realm B", &objRejected));
  EXPECT_EQ("new", KeychainPassword("htsx", "keep.lan", 3128, "bob"));
  Answer({"LOGIN", "1", "carol", "other"});
  CProxyCredentials objRejectedAgain("bob", "new");
  ASSERT_TRUE(CVelmoraToolkit::GetSystemProxyCredentials("https://keep.lan:3128", "Realm B", &objRejectedAgain));
  // Items are kept per account, so saving carol does not displace bob on the same server.
  EXPECT_EQ("new", KeychainPassword("htsx", "keep.lan", 3128, "bob"));
  EXPECT_EQ("other", KeychainPassword("htsx", "keep.lan", 3128, "carol"));
}

TEST_F(SystemProxyCredentialsTest, RejectedCredentialsPromptAgainWithTheNamePrefilled) {
  // Seeds the cache directly, so the rejected pair would come straight back if the cache were
  // asked again. A host without a scheme is called an http proxy in the prompt text.
  ASSERT_TRUE(CVelmoraToolkit::CacheProxyCredentials("reject.lan:3128", "R", CProxyCredentials("dave", "old")));
  Answer({"LOGIN", "0", "dave", "fixed"});
  CProxyCredentials objCredentials("dave", "old");
  ASSERT_TRUE(CVelmoraToolkit::GetSystemProxyCredentials("reject.lan:3128", "R", &objCredentials));
  EXPECT_EQ(CProxyCredentials("dave", "fixed"), objCredentials);
  const std::vector<std::string> vecInput = PromptInput();
  ASSERT_EQ(8u, vecInput.size());
  EXPECT_EQ(
      "The user name or password you entered for the http proxy server reject.lan:3128 was incorrect. Make sure "
      "you\xe2\x80\x99re entering them correctly, and then try again.",
      vecInput[0]);
  EXPECT_EQ("dave", vecInput[7]);
  CProxyCredentials objCached;
  ASSERT_TRUE(CVelmoraToolkit::GetCachedProxyCredentials("reject.lan:3128", "R", &objCached));
  EXPECT_EQ(objCredentials, objCached);
}

TEST_F(SystemProxyCredentialsTest, NoCredentialsWhenTheUserCannotOrDoesNotAnswer) {
  struct Case {
    const char* szName;
    std::string strAnswer;
    bool bProgram;
  };
  // The unreadable answer lacks its password field, and the byte 0xFF occurs nowhere in UTF-8. The
  // row without a program must stay last, since the loop does not set the script again. Its answer
  // is valid, so the failure can only come from the missing program.
  const Case cases[] = {
      {"cancel", Nul({"CANCEL"}), true},
      {"no answer", "", true},
      {"unreadable answer", Nul({"LOGIN", "1", "eve"}), true},
      {"user name too long", Nul({"LOGIN", "1", std::string(512, 'u'), "pw"}), true},
      {"password not UTF-8", Nul({"LOGIN", "1", "eve", "\xff"}), true},
      {"no prompt program", Nul({"LOGIN", "1", "eve", "pw"}), false},
  };
  for (const Case& c : cases) {
    m_dir->WriteFile("prompt-answer", c.strAnswer);
    if (!c.bProgram) platform::SetPromptProgramForTesting((root() / "missing-prompt").string());
    velmora_test::LogCapture log;
    CProxyCredentials objCredentials;
    EXPECT_FALSE(CVelmoraToolkit::GetSystemProxyCredentials("http://cancel.lan:1", "R", &objCredentials)) << c.szName;
    EXPECT_TRUE(objCredentials.IsEmpty()) << c.szName;
    EXPECT_TRUE(log.Contains("Prompting for credentials was unsuccessful.")) << c.szName;
    CProxyCredentials objCached;
    // All rows share one host and realm, so an answer cached by one would let the next succeed
    // without a prompt.
    EXPECT_FALSE(CVelmoraToolkit::GetCachedProxyCredentials("http://cancel.lan:1", "R", &objCached)) << c.szName;
    EXPECT_EQ("", KeychainPassword("htpx", "cancel.lan", 1, "eve")) << c.szName;
  }
}

TEST_F(SystemProxyCredentialsTest, UnreadableHostNeverPrompts) {
  velmora_test::LogCapture log;
  CProxyCredentials objCredentials;
  EXPECT_FALSE(CVelmoraToolkit::GetSystemProxyCredentials("ftp://files.lan:21", "R", &objCredentials));
  EXPECT_TRUE(log.Contains("Unknown protocol string 'ftp'"));
  EXPECT_TRUE(log.ContainsSubstring("ParseProxyHost(rStrHost, &eProtocol, &strServer, &nPort)"));
  EXPECT_EQ(0u, PromptRuns());
  // Here the host is readable, so the null output pointer is what makes the call fail.
  EXPECT_FALSE(CVelmoraToolkit::GetSystemProxyCredentials("http://p.lan:1", "R", nullptr));
}

TEST(ProxyPromptProgramTest, AnswersCancelAtOnceWithoutADisplay) {
  for (const char* szName : {"DISPLAY", "WAYLAND_DISPLAY"}) unsetenv(szName);
  platform::SetPromptProgramForTesting(VELMORA_PROXY_PROMPT);
  // One text looks like a command-line option; it must not change the outcome.
  platform::CredentialPromptTexts texts{
      "Header", "--gtk-module=nothing", "Log In", "Cancel", "Remember", "Username", "Password", "frank"};
  platform::CredentialPromptAnswer answer;
  std::string strError;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::PromptResult::kCancelled, platform::PromptForCredentials(texts, answer, strError)) << strError;
  EXPECT_LT(std::chrono::steady_clock::now() - start, velmora_test::HangBound(std::chrono::seconds(20)));
  // No fixture resets the program here, and the EXPECTs above do not return early, so a failed
  // check still leads to this line.
  platform::SetPromptProgramForTesting("");
}

}  // namespace
