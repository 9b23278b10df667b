// The pocket server as a process: velmora_pocket_server started as a child, driven by a
// controller of the test's own over a real PAIR socket, downloading through a stand-in
// librarian engine served over ZeroMQ, running a test game module and publishing to a real
// memcached.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "common/json/json.h"
#include "core/protocol/link_socket_options.h"
#include "core/velmora_lib.h"
#include "tests/core/pocket/pocket_test_support.h"
#include "tests/support/disconnect_watch.h"
#include "tests/support/hang_bound.h"
#include "tests/support/helper_process.h"
#include "tests/support/librarian_engine_host.h"
#include "tests/support/librarian_test_server.h"
#include "tests/support/many_part_message.h"
#include "tests/support/memcached_process.h"
#include "tests/support/nested_json.h"
#include "tests/support/poll_until.h"
#include "tests/support/socket_event_watch.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

namespace {

CChangePlanStatus Status(ChangeState eState) {
  CChangePlanStatus objStatus;
  objStatus.SetState(eState);
  return objStatus;
}

class PocketServerProcessTest : public velmora_test::InstalledGameTest {
 protected:
  void SetUp() override {
    setenv(velmora_test::kMachineFolderVar, (s_pDir->path() / "machine").c_str(), 1);
    std::string strError;
    ASSERT_TRUE(m_objMemcached.Start(strError)) << strError;
    m_spEngine = velmora_test::CLibrarianEngineHost::Create();
    m_spEngine->SetStatusScript([](const velmora_test::FiledPetition&, int) { return Status(CHANGE_STATE_FINISHED); });
    ASSERT_TRUE(m_objLibrarian.Start(velmora_test::LibrarianHandler(m_spEngine)));
    NewController();
  }

  // A PAIR socket takes one peer for its lifetime: each program gets a controller of its own.
  void NewController() {
    m_pController = std::make_unique<zmq::socket_t>(m_context, zmq::socket_type::pair);
    m_pController->set(zmq::sockopt::linger, 0);
    m_pController->bind("tcp://127.0.0.1:*");
    const std::string strEndpoint = m_pController->get(zmq::sockopt::last_endpoint);
    m_nControlPort = std::stoi(strEndpoint.substr(strEndpoint.rfind(':') + 1));
  }

  void TearDown() override {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    m_pController.reset();
    m_objLibrarian.Stop();
    m_objMemcached.Stop();
  }

  // Starts the program with the module settings (journal written to a file of the test's),
  // its standard error, the log, going to the file given, if any.
  void StartProgram(const std::string& strModuleConfig = "", const fs::path& pathLog = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!pathLog.empty())
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, pathLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    SpawnProgram(strModuleConfig, actions);
    posix_spawn_file_actions_destroy(&actions);
  }
  // The same with the file actions given (where its standard error goes, say).
  void SpawnProgram(const std::string& strModuleConfig, const posix_spawn_file_actions_t& rActions) {
    m_pathJournal = s_pDir->path() / ("journal-" + m_strProduct + ".txt");
    const std::string strConfig = "journal=" + m_pathJournal.string() + ";" + strModuleConfig;
    setenv("VELMORA_TEST_MODULE_CONFIG", strConfig.c_str(), 1);
    std::vector<std::string> vecArgs = {VELMORA_POCKET_SERVER, std::to_string(m_nControlPort),
                                        std::to_string(m_objLibrarian.GetPort()), m_objMemcached.Address()};
    std::vector<char*> vecArgv;
    for (std::string& str : vecArgs) vecArgv.push_back(str.data());
    vecArgv.push_back(nullptr);
    const int nSpawned = posix_spawn(&m_pid, VELMORA_POCKET_SERVER, &rActions, nullptr, vecArgv.data(), environ);
    unsetenv("VELMORA_TEST_MODULE_CONFIG");
    ASSERT_EQ(0, nSpawned);
  }

  // Installs a product with the version-2 test module, its playable "main" given a hash.
  std::string InstallGame() {
    Install("test_module_v2");
    const fs::path pathProduct = m_pathProduct / "product.xml";
    std::stringstream stream;
    stream << std::ifstream(pathProduct).rdbuf();
    std::string strDocument = stream.str();
    const std::string strHash(64, 'c');
    const size_t nPlayable = strDocument.find("<playable ");
    EXPECT_NE(std::string::npos, nPlayable);
    if (nPlayable == std::string::npos) return "";
    strDocument.insert(nPlayable + 10, "hash=\"" + strHash + "\" ");
    std::ofstream(pathProduct, std::ios::trunc) << strDocument;
    return strHash;
  }

  Value StartCommand(const std::string& strHash, const std::string& strPocketID) const {
    return Value{{"command", "start_pocket"},
                 {"directory", ContentRoot().string()},
                 {"cw_host", "warehouse.test"},
                 {"cw_port", 8080},
                 {"product_name", m_strProduct},
                 {"playable_hash", strHash},
                 {"locale", "en"},
                 {"pocket_id", strPocketID},
                 {"listen_host", "10.0.0.5"},
                 {"listen_port", 7000}};
  }

  void SendText(const std::string& strText) { m_pController->send(zmq::buffer(strText), zmq::send_flags::none); }
  void Send(const Value& command) { SendText(command.dump()); }

  // The next message, or nothing within the time.
  std::optional<Value> Receive(std::chrono::milliseconds tdWait = 20s) {
    zmq::pollitem_t item = {m_pController->handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, velmora_test::HangBound(tdWait)) <= 0) return std::nullopt;
    zmq::message_t message;
    if (!m_pController->recv(message)) return std::nullopt;
    return Value::parse(message.to_string());
  }

  // Receives until a message of the type arrives; the ones before it are kept in m_vecSeen.
  std::optional<Value> ReceiveType(const std::string& strType, std::chrono::milliseconds tdWait = 20s) {
    for (;;) {
      std::optional<Value> msg = Receive(tdWait);
      if (!msg) return std::nullopt;
      m_vecSeen.push_back(*msg);
      if ((*msg)["type"] == strType) return msg;
    }
  }

  std::string NextStatus(std::chrono::milliseconds tdWait = 20s) {
    std::optional<Value> msg = ReceiveType("pocket_status", tdWait);
    return msg ? (*msg)["status"].get<std::string>() : "(none)";
  }

  std::string NextError() {
    std::optional<Value> msg = Receive(10s);
    if (!msg) return "(none)";
    if ((*msg)["type"] != "pocket_error") return "(not an error) " + msg->dump();
    return (*msg)["description"].get<std::string>();
  }

  // Runs the start until READY; the statuses on the way in order.
  std::vector<std::string> StartUntilReady(const std::string& strHash, const std::string& strPocketID) {
    Send(StartCommand(strHash, strPocketID));
    std::vector<std::string> vecStatuses;
    for (int i = 0; i < 4; ++i) vecStatuses.push_back(NextStatus());
    return vecStatuses;
  }

  // The exit status of the program, or -1 when it has not ended within the time.
  int WaitForExit(std::chrono::seconds tdWait = 20s) {
    const auto tpDeadline = std::chrono::steady_clock::now() + velmora_test::HangBound(tdWait);
    while (std::chrono::steady_clock::now() < tpDeadline) {
      int nStatus = 0;
      if (waitpid(m_pid, &nStatus, WNOHANG) == m_pid) {
        m_pid = -1;
        return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  Value PocketInfo(const std::string& strPocketID) const {
    const std::string strValue = m_objMemcached.Value("/pocket-info/" + strPocketID);
    return strValue.empty() ? Value() : Value::parse(strValue);
  }

  // The published information once it satisfies the condition (it is written right after
  // the message that announces it), or the last one read when 5 seconds have passed.
  Value WaitForInfo(const std::string& strPocketID, const std::function<bool(const Value&)>& fnDone) const {
    const auto tpDeadline = std::chrono::steady_clock::now() + velmora_test::HangBound(5s);
    Value info;
    do {
      info = PocketInfo(strPocketID);
      if (info.is_object() && fnDone(info)) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < tpDeadline);
    return info;
  }

  std::vector<std::string> Journal() const {
    std::ifstream stream(m_pathJournal);
    std::vector<std::string> vecLines;
    for (std::string strLine; std::getline(stream, strLine);) vecLines.push_back(strLine);
    return vecLines;
  }

  // The stand-in librarian reads requests through the registry.
  CVelmoraLib::Scope m_libraryScope;
  velmora_test::MemcachedProcess m_objMemcached;
  std::shared_ptr<velmora_test::CLibrarianEngineHost> m_spEngine;
  velmora_test::CLibrarianTestServer m_objLibrarian;
  zmq::context_t m_context{1};
  std::unique_ptr<zmq::socket_t> m_pController;
  int m_nControlPort = 0;
  pid_t m_pid = -1;
  fs::path m_pathJournal;
  std::vector<Value> m_vecSeen;
};

TEST_F(PocketServerProcessTest, StartsStepByStepPublishesAndStops) {
  const std::string strHash = InstallGame();
  ASSERT_EQ(64u, strHash.size());
  StartProgram("server_address=game.example:7777;joined=list");
  EXPECT_EQ((std::vector<std::string>{"DOWNLOADING", "DOWNLOADED", "LAUNCHING", "READY"}),
            StartUntilReady(strHash, "pocket-7"));

  // One authorize-install petition for the product and the playable's hash.
  const std::vector<velmora_test::FiledPetition> vecPetitions = m_spEngine->GetPetitions();
  ASSERT_EQ(1u, vecPetitions.size());
  EXPECT_EQ("PetitionAuthorizeInstallCWProductRef", vecPetitions[0].strOperation);
  EXPECT_EQ("warehouse.test", vecPetitions[0].objConnectData.m_strCWHost.GetUTF8());
  EXPECT_EQ(8080, vecPetitions[0].objConnectData.m_nCWPort);
  EXPECT_FALSE(vecPetitions[0].bFlag);

  // The module had its pocket ID before READY went out.
  const std::vector<std::string> vecJournal = Journal();
  EXPECT_EQ(1, std::count(vecJournal.begin(), vecJournal.end(), "VX2_SetPocketId"));

  // Published at READY: identity, the module's address, attributes and sessions, with the
  // computer player (a non-empty "AI") left out.
  Value info = WaitForInfo("pocket-7", [](const Value& v) { return v["status"] == "READY"; });
  ASSERT_TRUE(info.is_object()) << m_objMemcached.Command("get /pocket-info/pocket-7");
  EXPECT_EQ("pocket-7", info["id"]);
  EXPECT_EQ("READY", info["status"]);
  EXPECT_EQ(strHash, info["server_playable_hash"]);
  EXPECT_EQ(m_strProduct, info["product_name"]);
  EXPECT_EQ("en", info["locale"]);
  EXPECT_EQ("game.example:7777", info["public_address"]);
  EXPECT_EQ("FINISHED", info["install_progress"]["update_state"]);
  EXPECT_EQ((Value{{"map", {{"value", "m1"}, {"display", "Map One"}}}}), info["game_attribute_values"]);
  ASSERT_EQ(1u, info["sessions"].size());
  EXPECT_EQ("Bot", info["sessions"][0]["user_name"]);
  EXPECT_EQ("u2", info["sessions"][0]["session_token"]);
  EXPECT_EQ(false, info["sessions"][0]["connected"]);
  EXPECT_EQ("blue", info["sessions"][0]["attributes"]["team"]["value"]);
  ASSERT_EQ(2u, info["user_attribute_description"].size());
  EXPECT_EQ(8, info["user_attribute_description"][0]["max_length"]);
  const std::vector<std::string> vecKeys = [&] {
    std::vector<std::string> vec;
    for (auto it = info.begin(); it != info.end(); ++it) vec.push_back(it.key());
    return vec;
  }();
  EXPECT_EQ((std::vector<std::string>{"id", "status", "server_playable_hash", "product_name", "locale",
                                      "game_attribute_description", "game_attribute_values",
                                      "user_attribute_description", "sessions", "public_address", "install_progress"}),
            vecKeys);

  // Rewritten about once a second: the stored value's unique number changes with each store.
  std::vector<std::string> vecUniques;
  const auto tpEnd = std::chrono::steady_clock::now() + 3500ms;
  while (std::chrono::steady_clock::now() < tpEnd) {
    const std::string strUnique = m_objMemcached.Unique("/pocket-info/pocket-7");
    if (vecUniques.empty() || vecUniques.back() != strUnique) vecUniques.push_back(strUnique);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(vecUniques.size(), 3u);
  EXPECT_LE(vecUniques.size(), 6u);

  // A joined user and extra members appear in the next publication; a second extra set
  // replaces the first, and a member named like one of the server's replaces it in place.
  Send({{"command", "add_memcache_data"}, {"data", {{"region", "eu"}}}});
  Send({{"command", "add_memcache_data"}, {"data", {{"status", "CUSTOM"}, {"shard", 3}}}});
  Send({{"command", "add_user_session"}, {"session_token", "tok-9"}, {"user_name", "Zoe"}});
  info = WaitForInfo("pocket-7", [](const Value& v) { return v["sessions"].size() == 2; });
  ASSERT_EQ(2u, info["sessions"].size());
  EXPECT_EQ("Zoe", info["sessions"][1]["user_name"]);
  EXPECT_EQ("tok-9", info["sessions"][1]["session_token"]);
  EXPECT_EQ(true, info["sessions"][1]["connected"]);
  EXPECT_EQ("CUSTOM", info["status"]);
  EXPECT_EQ(3, info["shard"]);
  EXPECT_FALSE(info.contains("region"));
  EXPECT_EQ("shard", (--info.end()).key());
  const std::vector<std::string> vecJournalAfter = Journal();
  EXPECT_EQ(1, std::count(vecJournalAfter.begin(), vecJournalAfter.end(), "VX2_Join name=Zoe id=tok-9"));

  // An empty extra set drops the extras; a second start changes nothing; stop reports
  // STOPPING and STOPPED, publishes STOPPED and the program ends.
  Send({{"command", "add_memcache_data"}, {"data", Value::object()}});
  Send(StartCommand(strHash, "other"));
  Send({{"command", "stop_pocket"}});
  EXPECT_EQ("STOPPING", NextStatus());
  EXPECT_EQ("STOPPED", NextStatus());
  EXPECT_EQ(0, WaitForExit());
  EXPECT_EQ("STOPPED", WaitForInfo("pocket-7", [](const Value& v) { return v["status"] == "STOPPED"; })["status"]);
  EXPECT_TRUE(m_objMemcached.Value("/pocket-info/other").empty());
}

TEST_F(PocketServerProcessTest, SavesAndSuspends) {
  const std::string strHash = InstallGame();
  StartProgram();
  ASSERT_EQ("READY", StartUntilReady(strHash, "pocket-save").back());

  Send({{"command", "save"}});
  ASSERT_TRUE(ReceiveType("pocket_saving"));
  std::optional<Value> saved = ReceiveType("pocket_saved");
  ASSERT_TRUE(saved);
  const std::string strSavedHash = (*saved)["playable_hash"];
  EXPECT_EQ(64u, strSavedHash.size());
  EXPECT_TRUE(fs::is_directory((*saved)["playable_path"].get<std::string>())) << saved->dump();
  EXPECT_TRUE(fs::exists(fs::path((*saved)["playable_path"].get<std::string>()) / "game.sav"));

  Send({{"command", "suspend_pocket"}});
  EXPECT_EQ("SUSPENDING", NextStatus());
  std::optional<Value> suspended = ReceiveType("pocket_suspended");
  ASSERT_TRUE(suspended);
  EXPECT_EQ(64u, (*suspended)["playable_hash"].get<std::string>().size());
  EXPECT_NE(strSavedHash, (*suspended)["playable_hash"]);
  EXPECT_EQ(0, WaitForExit());
  // The module's server was stopped, and nothing ever reports SUSPENDED.
  const std::vector<std::string> vecJournal = Journal();
  EXPECT_LE(1, std::count(vecJournal.begin(), vecJournal.end(), "VX2_StopServer"));
  while (std::optional<Value> msg = Receive(300ms)) m_vecSeen.push_back(*msg);
  for (const Value& msg : m_vecSeen) EXPECT_NE("SUSPENDED", msg.value("status", "")) << msg.dump();
}

// A game's own thread asks for saves one after another, from the moment it is given its
// pocket ID, while the program stops on SIGTERM: the server ends its operation queue and goes
// meanwhile. A request under way holds off the server's end, later ones are refused, and none
// reaches what went (the sanitizer builds would end the program). The first saves already
// find the pocket's ID. The module holds its first save, which holds the pocket, across the
// stop. The module's thread ends in its cleanup, which the host calls on its own thread
// before the program ends: nothing is journaled after it but the exit. The
// program runs on one core, where the module's thread is preempted at any point of its
// request.
TEST_F(PocketServerProcessTest, AGamesSaveRequestsWhileTheProgramStopsNeverReachAQueueThatWent) {
  cpu_set_t setAll;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof(setAll), &setAll));
  cpu_set_t setOne;
  CPU_ZERO(&setOne);
  for (int nCpu = 0; nCpu < CPU_SETSIZE; ++nCpu) {
    if (!CPU_ISSET(nCpu, &setAll)) continue;
    CPU_SET(nCpu, &setOne);
    break;
  }
  for (int nRun = 0; nRun < 3; ++nRun) {
    SCOPED_TRACE(nRun);
    const std::string strHash = InstallGame();
    NewController();
    const fs::path pathLog = s_pDir->path() / ("log-" + m_strProduct + ".txt");
    // The child inherits the spawning thread's core.
    ASSERT_EQ(0, sched_setaffinity(0, sizeof(setOne), &setOne));
    StartProgram("save_requests=loop;save=pending;journal_exit=1", pathLog);
    ASSERT_EQ(0, sched_setaffinity(0, sizeof(setAll), &setAll));
    ASSERT_EQ("READY", StartUntilReady(strHash, "pocket-loop").back());
    // The module's first request was answered before READY. Once the module's save slot is
    // called, that request (the first queued) has queued its save, which holds the pocket.
    ASSERT_EQ(1u, velmora_test::TestModule::CountIn(Journal(), "save requests started"));
    const auto tpDeadline = std::chrono::steady_clock::now() + velmora_test::HangBound(10s);
    while (velmora_test::TestModule::CountIn(Journal(), "VX2_Save") == 0 &&
           std::chrono::steady_clock::now() < tpDeadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_LE(1u, velmora_test::TestModule::CountIn(Journal(), "VX2_Save"));
    kill(m_pid, SIGTERM);
    ASSERT_EQ(0, WaitForExit());
    const std::vector<std::string> vecJournal = Journal();
    EXPECT_EQ(1u, velmora_test::TestModule::CountIn(vecJournal, "save requests ended"));
    ASSERT_LE(2u, vecJournal.size());
    EXPECT_EQ((std::vector<std::string>{"VX2_Cleanup", "process exit"}),
              std::vector<std::string>(vecJournal.end() - 2, vecJournal.end()));
    // No save was refused for want of the pocket's ID before the stop.
    std::ifstream streamLog(pathLog);
    size_t nRefused = 0;
    bool bStopSeen = false;
    for (std::string strLine; !bStopSeen && std::getline(streamLog, strLine);) {
      bStopSeen = strLine.find("Stopping on signal") != std::string::npos;
      if (strLine.find("!strPocketID.empty() is false") != std::string::npos) ++nRefused;
    }
    EXPECT_TRUE(bStopSeen);
    EXPECT_EQ(0u, nRefused);
  }
}

TEST_F(PocketServerProcessTest, TheGamesSuspendRequestReachesTheController) {
  const struct {
    const char* szRequest;     // the module's resume time, as the test module takes it
    const char* szResumeTime;  // the "auto_resume_time" sent, "" for none
    bool bSent;
  } arrCases[] = {
      {"now", "", true},
      {"2012,3,4,5,6,7", "20120304T050607", true},
      {"2011,2,29,0,0,0", "", false},  // no such day: the module's request is refused
  };
  for (const auto& c : arrCases) {
    SCOPED_TRACE(c.szRequest);
    const std::string strHash = InstallGame();
    NewController();
    m_vecSeen.clear();
    StartProgram(std::string("suspend_on_id=") + c.szRequest);
    ASSERT_EQ("READY", StartUntilReady(strHash, "pocket-rs").back());
    Send({{"command", "stop_pocket"}});
    EXPECT_EQ("STOPPING", NextStatus());
    EXPECT_EQ("STOPPED", NextStatus());
    EXPECT_EQ(0, WaitForExit());
    std::vector<Value> vecRequests;
    for (const Value& msg : m_vecSeen)
      if (msg["type"] == "request_suspend") vecRequests.push_back(msg);
    const std::vector<std::string> vecJournal = Journal();
    if (!c.bSent) {
      EXPECT_TRUE(vecRequests.empty());
      EXPECT_EQ(1, std::count(vecJournal.begin(), vecJournal.end(), "VL2_SuspendPocket result=0"));
      continue;
    }
    ASSERT_EQ(1u, vecRequests.size());
    EXPECT_EQ(1, std::count(vecJournal.begin(), vecJournal.end(), "VL2_SuspendPocket result=1"));
    if (*c.szResumeTime == '\0')
      EXPECT_EQ(Value({{"type", "request_suspend"}}), vecRequests[0]);
    else
      EXPECT_EQ(Value({{"type", "request_suspend"}, {"auto_resume_time", c.szResumeTime}}), vecRequests[0]);
  }
}

TEST_F(PocketServerProcessTest, MalformedFramesAndRejectedMembersAnswerPocketError) {
  const std::string strHash = InstallGame();
  StartProgram();
  auto With = [&](const char* szMember, Value value) {
    Value command = StartCommand(strHash, "p");
    command[szMember] = std::move(value);
    return command.dump();
  };
  const struct {
    std::string strFrame;
    std::string strError;  // the description, or its beginning when it ends in "*"
  } arrCases[] = {
      {std::string("{\"command\":\"save\"}") + '\0', "Invalid JSON command: *"},
      {"{\"command\":\"save\"}{\"command\":\"save\"}", "Invalid JSON command: *"},
      {"", "Invalid JSON command: *"},
      {"[1,2]", "Invalid JSON command: *"},
      {With("cw_port", "8080"), "Property 'cw_port' was not a number: *"},
      {With("listen_port", -1), "Invalid listen port: -1"},
      {With("cw_port", 0), "Invalid content warehouse port: 0"},
      {With("force_update", 1), "Property 'force_update' was not a bool: *"},
      {Value{{"command", "start_pocket"}, {"cw_host", "h"}}.dump(), "Object didn't have 'directory' property."},
      {Value{{"command", "add_memcache_data"}, {"data", 5}}.dump(), "Property 'data' was not an Object: *"},
      {Value{{"command", "add_memcache_data"}}.dump(), "Object didn't have 'data' property."},
      {Value{{"command", "add_user_session"}, {"session_token", 5}, {"user_name", "n"}}.dump(),
       "Property 'session_token' was not a string: *"},
      {Value{{"command", "START_POCKET"}}.dump(), "Unknown command 'START_POCKET'"},
      {Value{{"type", "save"}}.dump(), "Object didn't have 'command' property."},
      {Value{{"command", 7}}.dump(), "Property 'command' was not a string: *"},
      {velmora_test::NestedJsonObjects(100000), "Invalid JSON command: JSON text nests deeper than 64 levels*"},
      {R"({"command":"add_memcache_data","data":)" + velmora_test::NestedJsonObjects(70000) + "}",
       "Invalid JSON command: JSON text nests deeper than 64 levels*"},
  };
  for (const auto& c : arrCases) {
    SCOPED_TRACE(c.strFrame);
    SendText(c.strFrame);
    const std::string strError = NextError();
    if (!c.strError.empty() && c.strError.back() == '*')
      EXPECT_EQ(0u, strError.rfind(c.strError.substr(0, c.strError.size() - 1), 0)) << strError;
    else
      EXPECT_EQ(c.strError, strError);
  }
  // A message far beyond the part limit in all (link_socket_options.h) is refused whole: the
  // start in its first part is not acted on.
  velmora_test::SendParts(*m_pController, velmora_test::ManyPartMessage(StartCommand(strHash, "p").dump()));
  EXPECT_EQ("Invalid command: " + std::to_string(velmora_test::kManyParts) + " message parts where one is expected",
            NextError());
  // Commands outside READY answer nothing: the next reply is the one to the frame after them.
  Send({{"command", "add_user_session"}, {"session_token", "t"}, {"user_name", "n"}});
  Send({{"command", "suspend_pocket"}});
  SendText("x");
  EXPECT_EQ(0u, NextError().rfind("Invalid JSON command: ", 0));
  // Nothing was started by any of it.
  EXPECT_TRUE(m_spEngine->GetPetitions().empty());
  Send({{"command", "stop_pocket"}});
  EXPECT_EQ("STOPPING", NextStatus());
  EXPECT_EQ("STOPPED", NextStatus());
  EXPECT_EQ(0, WaitForExit());
}

// A frame larger than the transport takes ends the controller's connection before it is
// read, for good: the transport does not connect again to a peer that broke the protocol.
// The program goes on and ends normally when stopped.
TEST_F(PocketServerProcessTest, AnOversizedFrameIsRefusedByTheTransport) {
  InstallGame();
  velmora_test::DisconnectWatch watch(m_context, *m_pController);
  StartProgram();
  SendText(R"({"command":"add_memcache_data","data":{"x":")" + std::string(link_socket::MAX_MESSAGE_BYTES, 'x') +
           "\"}}");
  EXPECT_TRUE(watch.WaitForDisconnect(20s));
  kill(m_pid, SIGTERM);
  EXPECT_EQ(0, WaitForExit());
}

// A stop signal that comes while the program starts, once a connection of its is seen and
// before its run loop runs, ends the program as any stop does: exit status 0, the stop and
// the end in its log. The program is held in each spot by its own log: its standard error is
// a pipe that holds one line at a time (one packet of a one-page pipe), and the test stops
// reading it with a line in it, so that the program cannot write its next one until the
// signal has come: with the first line in the pipe the program is held in the making of its
// server, once memcached has taken its connection; with the line of that connection in it,
// the program is held, its server made at most, once the controller has seen its connection.
TEST_F(PocketServerProcessTest, AStopSignalWhileItStartsEndsTheProgramAsAStop) {
  const struct {
    const char* szWhen;
    size_t nLinesRead;       // before the program is held: the next line stays in the pipe
    const char* szHeldLine;  // that line
    bool bControllerSees;    // the connection seen is the controller's; else memcached's
  } kCases[] = {
      {"in the making of its server", 0, "velmora_pocket_server - Velmora version", false},
      {"its server made at most", 1, "Successfully connected to ", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.szWhen);
    NewController();
    int aLog[2] = {-1, -1};
    ASSERT_EQ(0, pipe2(aLog, O_CLOEXEC | O_DIRECT)) << std::strerror(errno);
    ASSERT_LT(0, fcntl(aLog[0], F_SETPIPE_SZ, 1)) << std::strerror(errno);
    // Whether a line is in the pipe (or it has ended) within the bound.
    const auto fnAwaitLine = [&] {
      pollfd objPoll{aLog[0], POLLIN, 0};
      return poll(&objPoll, 1, static_cast<int>(velmora_test::HangBound(20000ms).count())) == 1;
    };
    // Reads the next line; false at the end of the program's standard error.
    const auto fnReadLine = [&](std::string& rstrLine) {
      char szBuffer[8192];
      const ssize_t nRead = fnAwaitLine() ? read(aLog[0], szBuffer, sizeof(szBuffer)) : -1;
      if (nRead <= 0) return false;
      rstrLine.assign(szBuffer, static_cast<size_t>(nRead));
      return true;
    };
    velmora_test::SocketEventWatch watch(m_context, *m_pController, ZMQ_EVENT_HANDSHAKE_SUCCEEDED);
    uint64_t uTaken = m_objMemcached.ConnectionsTaken();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, aLog[1], STDERR_FILENO);
    SpawnProgram("", actions);
    posix_spawn_file_actions_destroy(&actions);
    close(aLog[1]);

    std::vector<std::string> vecLines(c.nLinesRead);
    for (std::string& strLine : vecLines) ASSERT_TRUE(fnReadLine(strLine));
    ASSERT_TRUE(fnAwaitLine());
    if (c.bControllerSees) {
      ASSERT_TRUE(watch.WaitFor(ZMQ_EVENT_HANDSHAKE_SUCCEEDED, 20s));
    } else {
      // Each question is a connection of its own: one more than that is the program's.
      ASSERT_TRUE(velmora_test::PollUntil(20s, [&] {
        const uint64_t uNow = m_objMemcached.ConnectionsTaken();
        const bool bProgram = uNow > uTaken + 1;
        uTaken = uNow;
        return bProgram;
      }));
    }
    ASSERT_EQ(0, kill(m_pid, SIGTERM));
    for (std::string strLine; fnReadLine(strLine);) vecLines.push_back(strLine);
    close(aLog[0]);

    const int nStatus = WaitForExit();
    std::string strLog;
    for (const std::string& strLine : vecLines) strLog += strLine;
    EXPECT_EQ(0, nStatus) << strLog;
    ASSERT_LT(c.nLinesRead, vecLines.size()) << strLog;
    EXPECT_NE(std::string::npos, vecLines[c.nLinesRead].find(c.szHeldLine)) << strLog;
    EXPECT_NE(std::string::npos, strLog.find("Stopping on signal 15")) << strLog;
    EXPECT_NE(std::string::npos, strLog.find("Pocket server ended")) << strLog;
  }
}

TEST_F(PocketServerProcessTest, PocketIdsThatCannotNameTheEntryAreRefused) {
  const std::string strHash = InstallGame();
  StartProgram();
  for (const std::string& strID : {std::string("two words"), std::string("tab\there"), std::string("line\r\nflush_all"),
                                   std::string("ctl\x01"), std::string("del\x7f"), std::string(238, 'p')}) {
    SCOPED_TRACE(strID);
    Send(StartCommand(strHash, strID));
    EXPECT_EQ(0u, NextError().rfind("Invalid pocket ID", 0));
  }
  EXPECT_TRUE(m_spEngine->GetPetitions().empty());
  // The longest ID that fits starts.
  const std::string strLongest(237, 'p');
  Send(StartCommand(strHash, strLongest));
  EXPECT_EQ("DOWNLOADING", NextStatus());
  Send({{"command", "stop_pocket"}});
  EXPECT_EQ("STOPPING", NextStatus());
  EXPECT_EQ("STOPPED", NextStatus());
  EXPECT_EQ(0, WaitForExit());
  EXPECT_EQ(strLongest, PocketInfo(strLongest)["id"]);
}

TEST_F(PocketServerProcessTest, FailuresEndWithFailed) {
  // A playable hash the product does not have (and that is not a content hash, so no save
  // folder is looked up by it).
  InstallGame();
  StartProgram();
  Send(StartCommand("../../etc", "p-missing"));
  std::optional<Value> error = ReceiveType("pocket_error");
  ASSERT_TRUE(error);
  EXPECT_EQ("Couldn't find playable hash '../../etc' in product.", (*error)["description"]);
  EXPECT_EQ("FAILED", NextStatus());
  EXPECT_EQ(0, WaitForExit());

  // A download that the librarian reports failed. (The first start filed one petition.)
  m_spEngine->SetStatusScript([](const velmora_test::FiledPetition&, int) { return Status(CHANGE_STATE_ERROR); });
  const std::string strHash = InstallGame();
  NewController();
  StartProgram();
  Send(StartCommand(strHash, "p-error"));
  EXPECT_EQ("DOWNLOADING", NextStatus());
  // The petition is filed again 12 times, 3 seconds apart, before the download fails.
  EXPECT_EQ("FAILED", NextStatus(90s));
  EXPECT_EQ(13u, m_spEngine->GetPetitions().size() - 1);
  EXPECT_EQ(0, WaitForExit());
}

TEST_F(PocketServerProcessTest, BadArgumentsAndNoMemcacheEndTheProgram) {
  const struct {
    std::vector<std::string> vecArgs;
    int nStatus;
  } arrCases[] = {
      {{}, 2},
      {{"0", "1", "127.0.0.1:1"}, 2},
      {{"abc", "1", "127.0.0.1:1"}, 2},
      {{std::to_string(m_nControlPort), std::to_string(m_objLibrarian.GetPort()), "127.0.0.1:1"}, 1},
  };
  for (const auto& c : arrCases) {
    std::vector<std::string> vecArgs = {VELMORA_POCKET_SERVER};
    vecArgs.insert(vecArgs.end(), c.vecArgs.begin(), c.vecArgs.end());
    std::vector<char*> vecArgv;
    for (std::string& str : vecArgs) vecArgv.push_back(str.data());
    vecArgv.push_back(nullptr);
    ASSERT_EQ(0, posix_spawn(&m_pid, VELMORA_POCKET_SERVER, nullptr, nullptr, vecArgv.data(), environ));
    EXPECT_EQ(c.nStatus, WaitForExit());
  }
}

}  // namespace
