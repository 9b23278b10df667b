// A test fixture with a temporary home and the plug-in library loaded into a page host,
// as a browser would load it. The test's librarian service is on a port of its own, which
// the plug-in uses too, and its game pages search a block of game ports of their own.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/page_host/page_host.h"
#include "platform/test_ports.h"
#include "tests/support/hang_bound.h"
#include "tests/support/own_port.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace velmora_test {

class PluginHostTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_GT(UseOwnLibrarianPort(), 0);
    ASSERT_GT(UseOwnGamePorts(), 0);
  }
  // Loads the plug-in; the programs it starts are looked for in strProgramDir (an empty
  // folder of the test by default, so nothing real is ever started).
  void LoadPlugin() {
    CPageHost::Options objOptions;
    objOptions.strPluginPath = VELMORA_PLUGIN_LIBRARY;
    objOptions.strProgramDir = (root() / "programs").string();
    std::string strError;
    m_pHost = CPageHost::Create(objOptions, strError);
    ASSERT_TRUE(m_pHost) << strError;
  }
  void TearDown() override {
    m_pHost.reset();
    TempDirTest::TearDown();
  }

#ifdef VELMORA_PAGE_HOST
  // Starts the velmora_page_host program on the commands in the file (its standard input),
  // with the plug-in, the programs folder, the machine folder, the librarian port and the
  // game ports of this test; its output is dropped. The child's id, or -1.
  pid_t SpawnPageHostProgram(const std::filesystem::path& pathCommands) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, pathCommands.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> vecArgs = {VELMORA_PAGE_HOST,
                                        "--plugin",
                                        VELMORA_PLUGIN_LIBRARY,
                                        "--program-dir",
                                        (root() / "programs").string(),
                                        "--machine-folder",
                                        machineAppSupport().string(),
                                        "--librarian-port",
                                        std::to_string(platform::LibrarianPortForTesting().value_or(0)),
                                        "--first-game-port",
                                        std::to_string(platform::FirstGamePortForTesting().value_or(0))};
    std::vector<char*> vecArgv;
    for (std::string& strArg : vecArgs) vecArgv.push_back(strArg.data());
    vecArgv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, vecArgv[0], &actions, nullptr, vecArgv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
#endif

  void CreatePage(const std::string& strId, const std::string& strMime, const FB::VariantMap& mapParams = {}) {
    std::string strError;
    ASSERT_TRUE(m_pHost->CreatePage(strId, strMime, mapParams, strError)) << strError;
  }
  // The method's result; a script error fails the test.
  FB::variant Call(const std::string& strId, const std::string& strMethod, const FB::VariantList& args = {}) {
    const CPageHost::CallResult objResult = m_pHost->Call(strId, strMethod, args);
    EXPECT_TRUE(objResult.bOk) << strMethod << ": " << objResult.strError;
    return objResult.value;
  }

  // What an update page showed while the run loop turned until it had finished or failed
  // (bEnded) or the time ran out: each progress value once, in order, and the most its
  // downloaded bytes passed the bytes to download. fnEachTurn, when given, runs at each turn.
  struct UpdateShown {
    std::vector<int64_t> vecProgress;
    int64_t nMostBytesPastCost = 0;
    bool bEnded = false;
  };
  UpdateShown WatchUpdateToItsEnd(const std::string& strId, std::chrono::milliseconds tdTimeout,
                                  const std::function<void()>& fnEachTurn = {}) {
    UpdateShown objShown;
    objShown.bEnded = m_pHost->RunUntil(
        [&] {
          if (fnEachTurn) fnEachTurn();
          const int64_t nProgress = Call(strId, "getProgress").convert_cast<int64_t>();
          if (objShown.vecProgress.empty() || objShown.vecProgress.back() != nProgress)
            objShown.vecProgress.push_back(nProgress);
          objShown.nMostBytesPastCost =
              std::max(objShown.nMostBytesPastCost, Call(strId, "getBytesDownloaded").convert_cast<int64_t>() -
                                                        Call(strId, "getBytesToDownload").convert_cast<int64_t>());
          return Call(strId, "hasFinished") == FB::variant(true) || Call(strId, "hasErrors") == FB::variant(true);
        },
        HangBound(tdTimeout));
    return objShown;
  }

  std::unique_ptr<CPageHost> m_pHost;
};

inline constexpr const char* kMimeGame = "application/x-velmora-game";
inline constexpr const char* kMimeUpdate = "application/x-velmora-update-playable";
inline constexpr const char* kMimeVersionCheck = "application/x-velmora-version-check";

}  // namespace velmora_test
