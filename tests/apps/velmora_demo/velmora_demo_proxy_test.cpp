// velmora_demo's librarian road (the shipped programs, as a user runs them) to the tests'
// warehouse behind its proxy, which asks for a user name and password (Basic, realm "Test
// Realm") and is named by http_proxy and https_proxy: with the credentials given the demo
// installs and plays through the proxy; without them, or with a password the proxy refuses,
// it stops and says why, naming the blocked reason. The password shows nowhere, neither in
// what the demo prints nor in the log of the programs it starts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/child_program.h"
#include "tests/support/hang_bound.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_warehouse.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProduct = "Proxy Sample";
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "pr0xy s3cret";
constexpr const char* kWrongPassword = "not-the-password";

class DemoThroughProxyTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // No display (the prompt answers Cancel), no session bus (no keychain of the user's is
    // read), no proxy exceptions, no password but the one a case gives.
    for (const char* szName : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "no_proxy", "NO_PROXY",
                               "all_proxy", "ALL_PROXY", "VELMORA_PROXY_PASSWORD"})
      unsetenv(szName);
    m_spWarehouse = std::make_unique<velmora_test::TestWarehouse>(root() / "tw");
    ASSERT_TRUE(m_spWarehouse->Start());
    ASSERT_FALSE(m_spWarehouse->Build(VELMORA_DEMO_SAMPLE_DIR, kProduct, "1.0", "Sample", "").is_null());
    ASSERT_TRUE(m_spWarehouse->SetKnobs({{"proxy_mode", "all"}, {"proxy_user", kUser}, {"proxy_password", kPassword}}));
    const std::string strProxy = "http://127.0.0.1:" + std::to_string(m_spWarehouse->ProxyPort());
    for (const char* szName : {"http_proxy", "https_proxy"}) setenv(szName, strProxy.c_str(), 1);
    // The demo's scratch folder (kept, for its log) lands in the test's folder.
    setenv("TMPDIR", root().c_str(), 1);
  }
  void TearDown() override {
    for (const char* szName : {"http_proxy", "https_proxy", "TMPDIR", "VELMORA_PROXY_PASSWORD"}) unsetenv(szName);
    m_spWarehouse.reset();
    TempDirTest::TearDown();
  }

  struct DemoRun {
    int nStatus = -1;
    std::string strOutput;  // standard output and error
    std::string strLog;     // the log of the programs the demo started
  };

  // Runs the demo's librarian road to the warehouse with the extra arguments, the text as
  // its standard input.
  DemoRun RunDemo(const std::vector<std::string>& vecExtraArgs, const std::string& strInput) {
    const fs::path output = root() / "demo-output.txt";
    const fs::path input = m_dir->WriteFile("demo-input.txt", strInput);
    fs::remove(output);
    std::vector<std::string> vecArgs = {"--librarian-only",
                                        "--host",
                                        "127.0.0.1",
                                        "--port",
                                        std::to_string(m_spWarehouse->WarehousePort()),
                                        "--product",
                                        kProduct,
                                        "--release",
                                        "1.0",
                                        "--source",
                                        VELMORA_DEMO_SAMPLE_DIR,
                                        "--ca",
                                        m_spWarehouse->CAFile().string(),
                                        "--timeout",
                                        std::to_string(velmora_test::HangBound(60s).count()),
                                        "--keep"};
    vecArgs.insert(vecArgs.end(), vecExtraArgs.begin(), vecExtraArgs.end());
    platform::CChildProgram::Streams objStreams;
    objStreams.strInputFile = input.string();
    objStreams.strOutputFile = output.string();
    objStreams.strErrorFile = output.string();
    int nError = 0;
    std::unique_ptr<platform::CChildProgram> pDemo =
        platform::CChildProgram::Start(VELMORA_DEMO, vecArgs, objStreams, nError);
    DemoRun run;
    if (!pDemo) {
      ADD_FAILURE() << "velmora_demo could not start: " << nError;
      return run;
    }
    run.nStatus = pDemo->WaitForExit(velmora_test::HangBound(240s)).value_or(-1);
    if (run.nStatus == -1) run.nStatus = pDemo->Stop(2s);
    run.strOutput = velmora_test::ReadFile(output);
    std::smatch match;
    if (std::regex_search(run.strOutput, match, std::regex("Scratch folder: (.*) \\(kept\\)")))
      run.strLog = velmora_test::ReadFile(fs::path(match[1].str()) / "velmora.log");
    return run;
  }

  // Requests that reached the proxy with a Proxy-Authorization header.
  size_t AuthorizedProxyRequests() const {
    size_t nCount = 0;
    for (const auto& request : m_spWarehouse->Requests())
      if (request.value("server", "") == "proxy" &&
          !velmora_test::TestWarehouse::Header(request, "Proxy-Authorization").empty())
        ++nCount;
    return nCount;
  }

  std::unique_ptr<velmora_test::TestWarehouse> m_spWarehouse;
};

TEST_F(DemoThroughProxyTest, TakesTheCredentialsItIsGivenAndNamesTheBlockWithout) {
  const struct {
    const char* szName;
    std::vector<std::string> vecArgs;
    const char* szPasswordVar;  // VELMORA_PROXY_PASSWORD, or null for none
    std::string strInput;
    int nStatus;
    std::vector<std::string> vecShown;
  } kCases[] = {
      {"none given",
       {},
       nullptr,
       "",
       1,
       {"status of install: ERROR after BLOCKED (BLOCKED_BY_PROXY_AUTH): the proxy http://127.0.0.1:",
        "asks for a user name and password (realm \"Test Realm\")"}},
      {"a password the proxy refuses, on standard input",
       {"--proxy-user", kUser},
       nullptr,
       std::string(kWrongPassword) + "\n",
       1,
       {"status of install: BLOCKED (BLOCKED_BY_PROXY_AUTH): the proxy http://127.0.0.1:",
        "refused the password of user 'alice'"}},
      {"the password in the environment",
       {"--proxy-user", kUser},
       kPassword,
       "",
       0,
       {"cost: ", "installed", "Checked against", "state IN_PROGRESS"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.szName);
    if (c.szPasswordVar != nullptr)
      setenv("VELMORA_PROXY_PASSWORD", c.szPasswordVar, 1);
    else
      unsetenv("VELMORA_PROXY_PASSWORD");
    const size_t nAuthorizedBefore = AuthorizedProxyRequests();
    const DemoRun run = RunDemo(c.vecArgs, c.strInput);
    EXPECT_EQ(c.nStatus, run.nStatus) << run.strOutput;
    for (const std::string& strShown : c.vecShown)
      EXPECT_NE(std::string::npos, run.strOutput.find(strShown)) << strShown << "\n" << run.strOutput;
    EXPECT_FALSE(run.strLog.empty()) << run.strOutput;
    for (const char* szSecret : {kPassword, kWrongPassword}) {
      EXPECT_EQ(std::string::npos, run.strOutput.find(szSecret)) << run.strOutput;
      EXPECT_EQ(std::string::npos, run.strLog.find(szSecret));
    }
    // Credentials were sent exactly when some were given.
    EXPECT_EQ(!c.vecArgs.empty(), AuthorizedProxyRequests() > nAuthorizedBefore);
  }
}

}  // namespace
