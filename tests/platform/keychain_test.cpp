/*
 * Runs the same keychain cases twice, once against an in-memory keychain and once against the
 * user's keychain backed by a private D-Bus session with its own gnome-keyring. The fixture starts
 * that session at the first case that needs it, keeps it in globals for the later ones, and stops
 * it when the suite ends. Starting it changes environment variables of this process, and both the
 * daemons and the keychain client depend on them, so the order is directories, bus, address,
 * keyring, look-up. A separate pair of tests covers the lack of a Secret Service by running a
 * disabled test in a helper process with a dead bus address.
 */
#include "platform/keychain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/warehouse/proxy_credentials.h"
#include "core/warehouse/velmora_toolkit.h"
#include "platform/credential_prompt.h"
#include "tests/support/hang_bound.h"
#include "tests/support/helper_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// POSIX leaves this declaration to the program. Spawn passes it on, so the children see what
// setenv changed before they were started.
extern char** environ;

namespace {

using platform::KeychainResult;

// Ends a child we started: SIGTERM, then SIGKILL if it has not gone within 2 seconds.
void StopChild(pid_t pid) {
  // An unset pid is -1, and kill(-1) would signal every process this user may signal, while
  // kill(0) would hit our own process group.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < deadline) {
    // WNOHANG returns 0 while the child still runs and its pid once it has been reaped, so a child
    // that ends quickly costs about 10 ms rather than the full 2 seconds.
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this wait may block: it reaps the child and leaves no
  // zombie.
  waitpid(pid, nullptr, 0);
}

// A private session bus with an unlocked gnome-keyring Secret Service on it, for this
// test process. Started once per suite; a machine that cannot start one skips the cases
// that need it.
class SecretServiceSession {
 public:
  // On failure strWhy holds the reason, and whatever was already started stays recorded in the
  // members, so Stop must be called after a failed start too.
  bool Start(std::string& strWhy) {
    m_dir = std::make_unique<velmora_test::TempDir>();
    const fs::path home = m_dir->path() / "home";
    const fs::path run = m_dir->path() / "run";
    fs::create_directories(home);
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");

    // A bus that starts no service on demand: the system's own keyring must not be
    // activated before ours has registered. It prints its address on the pipe once it
    // listens.
    const fs::path config =
        m_dir->WriteFile("session.conf",
                         "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>unix:dir=" +
                             run.string() +
                             "</listen><auth>EXTERNAL</auth>"
                             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow receive_sender=\"*\"/><allow own=\"*\"/></policy>"
                             "</busconfig>\n");
    // Both ends are close-on-exec. Only the write end is handed to the bus, under the same number
    // that the --print-address argument names.
    int fdsOut[2];
    if (pipe2(fdsOut, O_CLOEXEC) != 0) return Fail(strWhy, "pipe failed");
    std::string strAddressFd = "--print-address=" + std::to_string(fdsOut[1]);
    std::string strConfig = "--config-file=" + config.string();
    if (!Spawn({"dbus-daemon", strConfig, "--nofork", "--nopidfile", strAddressFd}, -1, fdsOut[1], m_pidBus)) {
      close(fdsOut[0]);
      close(fdsOut[1]);
      return Fail(strWhy, "dbus-daemon could not be started");
    }
    // With our copy of the write end closed, a bus that exits early gives end of file, and the
    // loop below breaks instead of waiting for its deadline.
    close(fdsOut[1]);
    std::string strAddress;
    const auto deadline = std::chrono::steady_clock::now() + velmora_test::HangBound(10s);
    while (strAddress.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fdsOut[0], POLLIN, 0};
      // Waiting at most 100 ms at a time lets the loop look at its deadline again even when the
      // bus prints nothing.
      if (poll(&pfd, 1, 100) <= 0) continue;
      char buffer[512];
      const ssize_t nRead = read(fdsOut[0], buffer, sizeof(buffer));
      if (nRead <= 0) break;
      // The address may arrive in pieces, so text is gathered until a newline shows that the line
      // is complete.
      strAddress.append(buffer, static_cast<size_t>(nRead));
    }
    close(fdsOut[0]);
    if (strAddress.find('\n') == std::string::npos) return Fail(strWhy, "dbus-daemon gave no address");
    strAddress.resize(strAddress.find('\n'));
    // This must be set before the keyring is spawned and before the first look-up, since both find
    // the private bus through it.
    setenv("DBUS_SESSION_BUS_ADDRESS", strAddress.c_str(), 1);

    // The keyring reads its password from standard input and unlocks (creating) the login
    // keyring with it.
    int fdsIn[2];
    if (pipe2(fdsIn, O_CLOEXEC) != 0) return Fail(strWhy, "pipe failed");
    const bool bKeyring =
        Spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, fdsIn[0], -1, m_pidKeyring);
    close(fdsIn[0]);
    // Written only if the child started: with no reader left on the pipe the write would raise
    // SIGPIPE. The 13 bytes are the password without a newline, and they fit in the pipe, so this
    // does not block.
    if (bKeyring) (void)!write(fdsIn[1], "test-password", 13);
    // Closing the last write end gives the daemon end of file, which marks the end of the
    // password.
    close(fdsIn[1]);
    if (!bKeyring) return Fail(strWhy, "gnome-keyring-daemon could not be started");

    // Ready once a look-up answers without an error.
    const auto readyBy = std::chrono::steady_clock::now() + velmora_test::HangBound(15s);
    std::string strError;
    while (std::chrono::steady_clock::now() < readyBy) {
      std::string strAccount;
      // Nothing is stored under this key, so kNotFound is the answer of a working service. An
      // error means not ready yet, and the last one is reported if time runs out.
      if (platform::UserKeychain()->FindAccount({"htpx", "ready.check", 1}, strAccount, strError) ==
          KeychainResult::kNotFound)
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return Fail(strWhy, "the Secret Service did not answer: " + strError);
  }

  void Stop() {
    // The keyring goes before the bus it is connected to, and the directory holding the files of
    // both goes last. Resetting the pids makes a second call harmless.
    StopChild(m_pidKeyring);
    StopChild(m_pidBus);
    m_pidKeyring = m_pidBus = -1;
    m_dir.reset();
  }

 private:
  static bool Fail(std::string& strWhy, const std::string& strText) {
    strWhy = strText;
    return false;
  }
  // A descriptor of -1 means there is none to pass. The child's standard output goes to /dev/null
  // while its standard error stays ours, so its complaints appear in the test output.
  static bool Spawn(std::vector<std::string> vecArgs, int fdIn, int fdKeep, pid_t& rPid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (fdIn >= 0) posix_spawn_file_actions_adddup2(&actions, fdIn, STDIN_FILENO);
    // dup2 onto itself clears close-on-exec for the descriptor the child must keep.
    if (fdKeep >= 0) posix_spawn_file_actions_adddup2(&actions, fdKeep, fdKeep);
    const int fdNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fdNull >= 0) posix_spawn_file_actions_adddup2(&actions, fdNull, STDOUT_FILENO);
    std::vector<char*> vecArgv;
    // The pointers lead into vecArgs, a copy owned by this call, so they stay valid until the
    // spawn has returned.
    for (std::string& str : vecArgs) vecArgv.push_back(str.data());
    vecArgv.push_back(nullptr);
    // The program is looked up in PATH. Failure comes back as an error number in the result, not
    // through errno.
    const int nResult = posix_spawnp(&rPid, vecArgv[0], &actions, nullptr, vecArgv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (fdNull >= 0) close(fdNull);
    return nResult == 0;
  }

  std::unique_ptr<velmora_test::TempDir> m_dir;
  pid_t m_pidBus = -1;
  pid_t m_pidKeyring = -1;
};

// A non-null pointer means that a start was tried, and g_bSessionUp tells how it ended. A failed
// start is thus not repeated for each case, which would cost its full wait again.
SecretServiceSession* g_pSession = nullptr;
bool g_bSessionUp = false;
std::string g_strSessionWhy;

// The same cases against the Secret Service and against the in-memory keychain.
class KeychainTest : public ::testing::TestWithParam<const char*> {
 protected:
  static void TearDownTestSuite() {
    // The class has no destructor that ends its children, so Stop has to come before the delete.
    if (g_pSession != nullptr) g_pSession->Stop();
    delete g_pSession;
    g_pSession = nullptr;
  }
  void SetUp() override {
    if (std::string(GetParam()) == "memory") {
      // Each memory case gets a new keychain, but the Secret Service cases share one keyring for
      // the whole suite. A new case therefore needs server names of its own, as items.lan and
      // toolkit.lan are here.
      m_spKeychain = platform::CreateMemoryKeychain();
    } else {
      if (g_pSession == nullptr) {
        g_pSession = new SecretServiceSession;
        g_bSessionUp = g_pSession->Start(g_strSessionWhy);
      }
      // A skip in SetUp also keeps the test body from running, so no case meets the null
      // m_spKeychain.
      if (!g_bSessionUp)
        GTEST_SKIP() << "no Secret Service could be started here (" << g_strSessionWhy
                     << "); the same cases run against the in-memory keychain";
      m_spKeychain = platform::UserKeychain();
    }
  }

  // Gives "(none)" when nothing is found, so an expectation can compare plain strings. An error
  // fails the test as well, and is not taken for a missing item.
  std::string Account(const platform::InternetPasswordKey& key) {
    std::string strAccount;
    std::string strError;
    const KeychainResult eResult = m_spKeychain->FindAccount(key, strAccount, strError);
    EXPECT_NE(KeychainResult::kError, eResult) << strError;
    return eResult == KeychainResult::kFound ? strAccount : "(none)";
  }
  std::string Password(const platform::InternetPasswordKey& key, const std::string& strAccount) {
    std::string strPassword;
    std::string strError;
    const KeychainResult eResult = m_spKeychain->FindPassword(key, strAccount, strPassword, strError);
    EXPECT_NE(KeychainResult::kError, eResult) << strError;
    return eResult == KeychainResult::kFound ? strPassword : "(none)";
  }
  void Save(const platform::InternetPasswordKey& key, const std::string& strAccount, const std::string& strPassword) {
    std::string strError;
    EXPECT_EQ(KeychainResult::kFound, m_spKeychain->Save(key, strAccount, strPassword, strError)) << strError;
  }

  std::shared_ptr<platform::Keychain> m_spKeychain;
};

TEST_P(KeychainTest, ItemsAreFoundByProtocolServerPortAndAccount) {
  const platform::InternetPasswordKey key{"htpx", "items.lan", 8080};
  EXPECT_EQ("(none)", Account(key));
  EXPECT_EQ("(none)", Password(key, "alice"));

  Save(key, "alice", "first");
  EXPECT_EQ("alice", Account(key));
  EXPECT_EQ("first", Password(key, "alice"));
  // Saving the same account again replaces its password.
  Save(key, "alice", "caf\xc3\xa9 \xe2\x82\xac");
  // The text holds a two-byte and a three-byte UTF-8 character and must come back byte for byte.
  EXPECT_EQ("caf\xc3\xa9 \xe2\x82\xac", Password(key, "alice"));
  // Another account is a second item; both stay.
  Save(key, "bob", "second");
  EXPECT_EQ("second", Password(key, "bob"));
  EXPECT_EQ("caf\xc3\xa9 \xe2\x82\xac", Password(key, "alice"));
  // The key names no account and two items match it, so either one is a right answer.
  const std::string strAccount = Account(key);
  EXPECT_TRUE(strAccount == "alice" || strAccount == "bob") << strAccount;

  // Any other protocol, server or port is another item.
  for (const platform::InternetPasswordKey& other : {platform::InternetPasswordKey{"htsx", "items.lan", 8080},
                                                     platform::InternetPasswordKey{"sox ", "items.lan", 8080},
                                                     platform::InternetPasswordKey{"htpx", "items.lan", 8081},
                                                     platform::InternetPasswordKey{"htpx", "item.lan", 8080}}) {
    // Each of these keys differs from the saved one in a single field, so a field left out of the
    // match would turn up alice here.
    EXPECT_EQ("(none)", Account(other)) << other.strProtocol << other.strServer << other.nPort;
    EXPECT_EQ("(none)", Password(other, "alice"));
  }
}

TEST_P(KeychainTest, ToolkitFindsARememberedPasswordWithoutPrompting) {
  // The trailing space belongs to the four-character protocol. The socks5 address below must lead
  // to this same key, with port 1080 and the server name.
  Save({"sox ", "toolkit.lan", 1080}, "carol", "from-keychain");
  CVelmoraToolkit::SetKeychainForTesting(m_spKeychain);
  velmora_test::TempDir dir;
  // A prompt now would fail the look-up.
  platform::SetPromptProgramForTesting((dir.path() / "no-prompt").string());
  CProxyCredentials objCredentials;
  EXPECT_TRUE(CVelmoraToolkit::GetSystemProxyCredentials("socks5://toolkit.lan:1080", "R", &objCredentials));
  EXPECT_EQ(CProxyCredentials("carol", "from-keychain"), objCredentials);

  velmora_test::LogCapture log;
  CProxyCredentials objNone;
  EXPECT_FALSE(CVelmoraToolkit::GetSystemProxyCredentials("http://nobody.lan:3128", "R", &objNone));
  EXPECT_TRUE(log.Contains("No username found for protocol 0x68747078 and at nobody.lan:3128"));
  // The prompt program and the keychain are set through static calls and would outlast this test,
  // so both are put back. The checks above are EXPECTs, which do not return early and skip this.
  platform::SetPromptProgramForTesting("");
  CVelmoraToolkit::SetKeychainForTesting(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Keychains, KeychainTest, ::testing::Values("memory", "secret_service"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Run with a session bus address that leads nowhere.
TEST(KeychainHelper, DISABLED_WithoutSecretService) {
  std::string strAccount;
  std::string strError;
  EXPECT_NE(KeychainResult::kFound, platform::UserKeychain()->FindAccount({"htpx", "x.lan", 1}, strAccount, strError));
  // Cleared so that the text checked at the end can only come from Save. A look-up may report
  // either an error or nothing found, but Save has to fail with a message.
  strError.clear();
  EXPECT_EQ(KeychainResult::kError, platform::UserKeychain()->Save({"htpx", "x.lan", 1}, "a", "b", strError));
  EXPECT_FALSE(strError.empty());
}

TEST(KeychainWithoutServiceTest, LookUpFindsNothingAndSaveFails) {
  velmora_test::TempDir dir;
  const char* szOld = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because setenv may invalidate what getenv returned. Afterwards szOld serves only to
  // tell an unset variable from an empty one.
  const std::string strOld = szOld != nullptr ? szOld : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str(), 1);
  pid_t pid = -1;
  const int nSpawn = velmora_test::SpawnHelperTest("KeychainHelper.DISABLED_WithoutSecretService", nullptr, pid);
  // Restored before the ASSERT, which would return from the test and leave later ones with the
  // dead address.
  if (szOld != nullptr)
    setenv("DBUS_SESSION_BUS_ADDRESS", strOld.c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_EQ(0, nSpawn);
  EXPECT_TRUE(velmora_test::WaitForSuccess(pid));
}

}  // namespace
