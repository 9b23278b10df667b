// The librarian service program (the tests' build, a child process on the librarian's own
// port) under what any local process can send it: malformed and oversized messages, silent
// connections by the hundred, petitions beyond the threads the system grants, a warehouse
// that answers without end (the failed plan's line names the request), and names that would
// forge log lines. After each it must still answer a good request at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "common/json/json.h"
#include "common/json/json_helpers.h"
#include "core/model/cw_product_ref.h"
#include "core/model/vl_version.h"
#include "core/protocol/change_plan_status.h"
#include "core/protocol/librarian_user.h"
#include "core/protocol/link_socket_options.h"
#include "core/velmora_lib.h"
#include "core/warehouse/cw_connect_data.h"
#include "tests/support/disconnect_watch.h"
#include "tests/support/hang_bound.h"
#include "tests/support/librarian_port.h"
#include "tests/support/many_part_message.h"
#include "tests/support/nested_json.h"
#include "tests/support/raw_librarian_client.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_warehouse.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using velmora_test::ChildLimits;
using velmora_test::DisconnectWatch;
using velmora_test::EndLibrarianService;
using velmora_test::LibrarianPortIsFree;
using velmora_test::NestedJsonObjects;
using velmora_test::RawLibrarianClient;
using velmora_test::ServiceProcess;

// How long "at once" may take for a good request, on a loaded machine under the sanitizers.
constexpr auto kAtOnce = 5s;

// The type and message of a reply ("" for a message that is not there).
std::pair<std::string, std::string> TypeAndMessage(const std::string& strReply) {
  json::Object objReply;
  CBWString strType;
  CBWString strMessage;
  if (!json::Object::FromText(strReply, objReply)) return {"(not JSON)", strReply};
  JSON_GetPropValue(objReply, "type", strType);
  JSON_GetPropValue(objReply, "message", strMessage);
  return {std::string(strType.data(), strType.size()), std::string(strMessage.data(), strMessage.size())};
}

class HostileInputTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_GT(velmora_test::UseOwnLibrarianPort(), 0);
    for (const char* sz : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      unsetenv(sz);
    fs::create_directories(userAppSupport() / "Brackwater Software");
    ASSERT_TRUE(CVelmoraLib::InitLibrary());
    ASSERT_TRUE(LibrarianPortIsFree()) << "something else holds the test's librarian port";
  }
  void TearDown() override {
    m_spService.reset();
    EndLibrarianService();
    CVelmoraLib::CleanupLibrary();
    TempDirTest::TearDown();
  }

  // Starts the service (the program given, else the tests' build) and waits until it
  // answers. A service that does not start fails the test, unless bMayNotStart: the caller
  // then skips (a child under limits may be refused here).
  void StartService(const ChildLimits& limits = {}, bool bMayNotStart = false,
                    const fs::path& program = VELMORA_CONTENT_LIBRARIAN) {
    m_spService = std::make_unique<ServiceProcess>(program.c_str(), root() / "service.log", limits);
    if (bMayNotStart && !m_spService->Started()) return;
    ASSERT_TRUE(m_spService->Started());
    RawLibrarianClient client(20s);
    ASSERT_TRUE(client.Exchange(R"({"type": "KeepAlive"})").has_value()) << m_spService->Log();
  }

  // A good request from a new client is answered at once, and the service still runs.
  void ExpectServing() {
    RawLibrarianClient client(kAtOnce);
    const std::optional<std::string> reply = client.Exchange(R"({"type": "KeepAlive"})");
    ASSERT_TRUE(reply.has_value()) << m_spService->Log();
    EXPECT_EQ(TypeAndMessage(*reply).first, "OK");
    EXPECT_FALSE(m_spService->WaitForExit(0ms).has_value()) << m_spService->Log();
  }

  // Files an install petition of the product at the warehouse; its token, or -1.
  int FileInstall(CLibrarianUser& rUser, const std::string& strProduct, const std::string& strHost, int nPort) {
    const CCWProductRef objRef =
        CCWProductRef::CreateForRelease(CBWString(strProduct.c_str()), CVLVersion(CBWString("1.0")));
    const CCWConnectData objConnect(CBWString(strHost.c_str()), nPort, CProxyCredentials());
    int nToken = -1;
    if (!rUser.PetitionAuthorizeInstallCWProductRef(&nToken, objRef, objConnect, false)) return -1;
    return nToken;
  }

  // Waits until the log holds the text; false after the bound.
  bool WaitForLog(const std::string& strText, std::chrono::seconds tdBound = 60s) const {
    const auto tpEnd = std::chrono::steady_clock::now() + velmora_test::HangBound(tdBound);
    while (m_spService->Log().find(strText) == std::string::npos) {
      if (std::chrono::steady_clock::now() > tpEnd) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  std::unique_ptr<ServiceProcess> m_spService;
};

TEST_F(HostileInputTest, MalformedRequestsEarnOneErrorEachAndTheServiceGoesOn) {
  StartService();
  const struct {
    const char* szName;
    std::vector<std::string> vecParts;
    std::string strMessage;  // the start of the Error's message
  } arrCases[] = {
      {"nested 100,000 levels",
       {NestedJsonObjects(100000)},
       "Invalid JSON request: JSON text nests deeper than 64 levels"},
      {"nested 65 levels", {NestedJsonObjects(65)}, "Invalid JSON request: JSON text nests deeper than 64 levels"},
      {"a NUL byte after a request",
       {std::string(R"({"type": "KeepAlive"})") + '\0' + "junk"},
       "Invalid JSON request: unexpected NUL byte at offset 21"},
      {"two parts", {R"({"type":"Test","payload":"a"})", "x"}, "Invalid request: 2 message parts"},
      {"three empty parts", {"", "", ""}, "Invalid request: 3 message parts"},
      // Far beyond the part limit in all (link_socket_options.h): answered at once all the same.
      {"many parts of 512 KiB", velmora_test::ManyPartMessage(R"({"type":"Test","payload":"a"})"),
       "Invalid request: " + std::to_string(velmora_test::kManyParts) + " message parts"},
  };
  RawLibrarianClient client(kAtOnce);
  for (const auto& c : arrCases) {
    SCOPED_TRACE(c.szName);
    const std::optional<std::string> reply = client.ExchangeParts(c.vecParts);
    ASSERT_TRUE(reply.has_value()) << m_spService->Log();
    const auto [strType, strMessage] = TypeAndMessage(*reply);
    EXPECT_EQ(strType, "Error");
    EXPECT_EQ(strMessage.rfind(c.strMessage, 0), 0u) << strMessage;
    ExpectServing();
  }
  // The same client goes on too, and nesting within the limit is read as usual.
  const std::optional<std::string> reply = client.Exchange(NestedJsonObjects(63).insert(1, R"("type":"KeepAlive",)"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(TypeAndMessage(*reply).first, "OK") << *reply;
  EXPECT_EQ(m_spService->Log().find("Cannot recover"), std::string::npos) << m_spService->Log();
}

TEST_F(HostileInputTest, AnOversizedMessageIsRefusedByTheTransportWithoutBeingRead) {
  StartService();
  const size_t nPeakBefore = m_spService->PeakMemory();
  ASSERT_GT(nPeakBefore, 0u);
  // 64 MiB of one well-formed request, which the service would otherwise read, parse and
  // echo back.
  const std::string strPayload(size_t{64} << 20, 'a');
  RawLibrarianClient sender(kAtOnce);
  DisconnectWatch watch(sender.Context(), sender.Socket());
  sender.Send({R"({"type":"Test","payload":")" + strPayload + "\"}"});
  EXPECT_TRUE(watch.WaitForDisconnect(20s)) << m_spService->Log();
  ExpectServing();
  // Not read into memory: the peak grew by far less than the message.
  EXPECT_LT(m_spService->PeakMemory(), nPeakBefore + (size_t{16} << 20));
  // A message just within the limit is still read.
  RawLibrarianClient client(20s);
  const std::string strRequest = R"({"type":"KeepAlive","pad":")";
  const std::optional<std::string> reply =
      client.Exchange(strRequest + std::string(link_socket::MAX_MESSAGE_BYTES - strRequest.size() - 2, 'b') + "\"}");
  ASSERT_TRUE(reply.has_value()) << m_spService->Log();
  EXPECT_EQ(TypeAndMessage(*reply).first, "OK");
}

// A connection that opens and says nothing.
class SilentPeers {
 public:
  explicit SilentPeers(size_t nCount) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(velmora_test::LibrarianPort()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (size_t n = 0; n < nCount; ++n) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      // Non-blocking: a connection the service cannot accept yet waits in its backlog.
      connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
      m_vecFds.push_back(fd);
    }
  }
  ~SilentPeers() {
    for (const int fd : m_vecFds) close(fd);
  }
  SilentPeers(const SilentPeers&) = delete;
  SilentPeers& operator=(const SilentPeers&) = delete;

  size_t Count() const { return m_vecFds.size(); }
  // Whether the service has closed the first peer's connection within the bound.
  bool FirstClosedWithin(std::chrono::milliseconds tdBound) const {
    if (m_vecFds.empty()) return false;
    const auto tpEnd = std::chrono::steady_clock::now() + velmora_test::HangBound(tdBound);
    // The service's greeting may come first; the end of the stream is what counts.
    for (;;) {
      const auto tdLeft =
          std::chrono::duration_cast<std::chrono::milliseconds>(tpEnd - std::chrono::steady_clock::now());
      if (tdLeft <= 0ms) return false;
      pollfd item{m_vecFds.front(), POLLIN, 0};
      if (poll(&item, 1, static_cast<int>(tdLeft.count())) <= 0) return false;
      char aBuffer[256];
      const ssize_t nRead = recv(m_vecFds.front(), aBuffer, sizeof(aBuffer), 0);
      if (nRead == 0 || (nRead < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
  }

 private:
  std::vector<int> m_vecFds;
};

TEST_F(HostileInputTest, SilentConnectionsByTheThousandLockNobodyOut) {
  // The service starts with the descriptor limit of a usual login session, and more silent
  // peers than it allows; the test itself needs room for all of them.
  rlimit objLimit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &objLimit), 0);
  const rlim_t nServiceLimit = std::min<rlim_t>(1024, objLimit.rlim_max / 2);
  const size_t nPeers = nServiceLimit + 76;
  const rlimit objTestLimit{objLimit.rlim_max, objLimit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &objTestLimit), 0);
  ChildLimits limits;
  limits.nOpenFiles = nServiceLimit;
  StartService(limits);
  {
    SilentPeers peers(nPeers);
    ASSERT_EQ(peers.Count(), nPeers);
    // A new client is served while they wait, and each of them is let go after the
    // handshake bound.
    ExpectServing();
    EXPECT_TRUE(peers.FirstClosedWithin(link_socket::HANDSHAKE_INTERVAL + 5s));
    ExpectServing();
  }
  setrlimit(RLIMIT_NOFILE, &objLimit);
}

TEST_F(HostileInputTest, APetitionTheSystemRefusesAThreadFailsAloneWithError) {
  // A user of the child's own (or a user namespace of its own), allowed 32 threads; each
  // install plan needs two for as long as its warehouse refuses it (about 27 s).
  ChildLimits limits;
  limits.nThreads = 32;
  limits.nThreadUser = 200000 + static_cast<uid_t>(getpid() % 100000);
  // That user may not reach the build folder (a clone below /root or inside `mktemp -d`): the
  // child runs a copy of the program in the test's folder, which becomes that user's.
  const fs::path program = root() / "velmora_content_librarian";
  fs::copy_file(VELMORA_CONTENT_LIBRARIAN, program);
  if (geteuid() == 0) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root()))
      ASSERT_EQ(lchown(entry.path().c_str(), limits.nThreadUser, limits.nThreadUser), 0) << entry.path();
    ASSERT_EQ(chown(root().c_str(), limits.nThreadUser, limits.nThreadUser), 0);
  }
  StartService(limits, true, program);
  if (!m_spService->Started()) GTEST_SKIP() << "the child's threads cannot be limited here";

  // A warehouse port where nobody listens.
  const int nDeadPort = [] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof(addr);
    bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLength);
    close(fd);
    return static_cast<int>(ntohs(addr.sin_port));
  }();
  CLibrarianUserPtr spUser =
      CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, velmora_test::HangBound(10s));
  ASSERT_TRUE(spUser);
  std::vector<int> vecTokens;
  for (int n = 0; n < 60; ++n) {
    const int nToken = FileInstall(*spUser, "Product " + std::to_string(n), "127.0.0.1", nDeadPort);
    ASSERT_GE(nToken, 0) << m_spService->Log();
    vecTokens.push_back(nToken);
  }
  // Plans start on the service's next ticks: some of them find no thread.
  ASSERT_TRUE(WaitForLog("Failed to start the ")) << m_spService->Log();
  ExpectServing();
  size_t nErrors = 0;
  for (const int nToken : vecTokens) {
    CChangePlanStatus objStatus;
    ASSERT_TRUE(spUser->RequestPetitionStatus(nToken, &objStatus)) << m_spService->Log();
    if (objStatus.GetState() == CHANGE_STATE_ERROR) ++nErrors;
  }
  EXPECT_GT(nErrors, 0u);
  EXPECT_LT(nErrors, vecTokens.size());
  ExpectServing();
}

TEST_F(HostileInputTest, AWarehouseReplyWithoutEndFailsItsRequestWithinItsBoundAndThePlanSaysWhich) {
  velmora_test::TestWarehouse warehouse(root() / "tw");
  ASSERT_TRUE(warehouse.Start());
  fs::copy_file(warehouse.CAFile(), userAppSupport() / "Brackwater Software" / "ca-cert.pem");
  m_dir->WriteFile("src/Base/game.bin", std::string(5000, 'g'));
  ASSERT_TRUE(warehouse.Build(root() / "src", "Sky Game", "1.0", "main", "").is_object());
  // 256 MiB of chunk server lines.
  ASSERT_TRUE(warehouse.SetKnobs(
      {{"replies", {{"/ssl-download-locations", {{"status", 200}, {"body", "https://x/\n"}, {"repeat", 1 << 25}}}}}}));
  StartService();
  const size_t nPeakBefore = m_spService->PeakMemory();
  CLibrarianUserPtr spUser =
      CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, velmora_test::HangBound(10s));
  ASSERT_TRUE(spUser);
  ASSERT_GE(FileInstall(*spUser, "Sky Game", "127.0.0.1", warehouse.WarehousePort()), 0);
  EXPECT_TRUE(WaitForLog("The download locations reply is longer than 65536 bytes: the request fails."))
      << m_spService->Log();
  ExpectServing();
  EXPECT_LT(m_spService->PeakMemory(), nPeakBefore + (size_t{32} << 20));
  // The plan's failure line names the request that failed and why; no chunk server was asked.
  ASSERT_TRUE(WaitForLog(" failed while downloading chunk ")) << m_spService->Log();
  std::istringstream lines(m_spService->Log());
  for (std::string strLine; std::getline(lines, strLine);) {
    if (strLine.find(" failed while downloading chunk ") == std::string::npos) continue;
    EXPECT_NE(strLine.find("for its chunk servers (/ssl-download-locations)"), std::string::npos) << strLine;
    EXPECT_NE(strLine.find("sent a download locations reply longer than its limit of 65536 bytes"), std::string::npos)
        << strLine;
    EXPECT_EQ(strLine.find("no chunk server"), std::string::npos) << strLine;
  }
}

TEST_F(HostileInputTest, NamesAndHostsCannotForgeLogLines) {
  // The warehouse client makes no request without a CA file; this one need not be valid.
  std::ofstream(userAppSupport() / "Brackwater Software" / "ca-cert.pem") << "-";
  StartService();
  CLibrarianUserPtr spUser =
      CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, velmora_test::HangBound(10s));
  ASSERT_TRUE(spUser);
  const std::string strForged = "2001-01-01 00:00:00.000 forged[1] ";
  ASSERT_GE(FileInstall(*spUser, "Sky\r\n" + strForged + "name", "127.0.0.1\n" + strForged + "host", 1), 0);
  // The failed request's line names its URL; a request that succeeds is logged at the debug level only.
  ASSERT_TRUE(WaitForLog("CURL: Error ")) << m_spService->Log();
  ExpectServing();
  const std::string strLog = m_spService->Log();
  EXPECT_NE(strLog.find("127.0.0.1\\n" + strForged + "host"), std::string::npos) << strLog;
  std::istringstream lines(strLog);
  for (std::string strLine; std::getline(lines, strLine);) {
    EXPECT_NE(strLine.rfind("2001-01-01", 0), 0u) << strLine;
    EXPECT_EQ(strLine.find('\r'), std::string::npos) << strLine;
  }
}

}  // namespace
