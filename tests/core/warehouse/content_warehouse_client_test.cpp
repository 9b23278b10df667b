/*
 * Runs the content warehouse client against a local test warehouse that serves product documents,
 * layer manifests and chunk archives, can stand in as a proxy, and records the requests it gets. A
 * test usually sets the server's knobs, creates a client, asks it for a request object and polls
 * that object until it leaves PENDING, then compares the outcome with the recorded requests and
 * the captured log. The client works on a thread of its own, so replies must be set up before the
 * request that needs them is made. A request has two owners, the client and the caller, and the
 * caller gives up its share with Orphan once it has read the results.
 */
#include "core/warehouse/content_warehouse_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/model/change_progress.h"
#include "core/model/chunk.h"
#include "core/model/chunk_archive_reader.h"
#include "core/model/cw_product_ref.h"
#include "core/model/layer.h"
#include "core/model/product.h"
#include "core/model/vl_version.h"
#include "core/warehouse/cw_requests.h"
#include "core/warehouse/http_connection.h"
#include "core/warehouse/http_response_handler.h"
#include "core/warehouse/lib_curl.h"
#include "platform/held_folder.h"
#include "tests/support/hang_bound.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_warehouse.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using velmora_test::LogCapture;
using velmora_test::TestWarehouse;

namespace {

// The space in both names makes the percent-encoding visible in the request paths, as Sky%20Game.
const char kProduct[] = "Sky Game";
const char kPointer[] = "sky pointer";

// Gives each test a fresh warehouse, CA file and built product inside a temporary folder. The
// server starts before any client, since clients need its port.
class WarehouseTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Proxy settings inherited from the environment could send requests past the local server, so
    // both spellings are cleared.
    for (const char* sz :
         {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
      unsetenv(sz);
    m_spWarehouse = std::make_unique<TestWarehouse>(root() / "tw");
    ASSERT_TRUE(m_spWarehouse->Start());
    fs::create_directories(CARoot());
    // Without this file the client makes no connections at all, not even plain HTTP ones, as the
    // test of the CA file shows.
    fs::copy_file(m_spWarehouse->CAFile(), CARoot() / "ca-cert.pem");
    m_dir->WriteFile("src/Bin/game.bin", std::string(3000, 'g'));
    m_dir->WriteFile("src/Data/levels/one.txt", "level one\n");
    m_dir->WriteFile("src/Data/readme.txt", "hello\n");
    // The two folders under src become the layers Bin and Data. The returned description carries
    // the hashes and sizes that the tests compare with.
    m_built = m_spWarehouse->Build(root() / "src", kProduct, "1.0", "main", kPointer);
    ASSERT_TRUE(m_built.is_object());
  }
  void TearDown() override {
    // The server works in a folder below root(), so it is stopped before the temporary folder is
    // taken down.
    m_spWarehouse.reset();
    for (const char* sz : {"http_proxy", "https_proxy"}) unsetenv(sz);
    TempDirTest::TearDown();
  }

  fs::path CARoot() const { return userAppSupport() / "Brackwater Software"; }

  // nMaxRetries is the number of failures in a row that fails the client, the first try included:
  // with 10 the server sees ten requests. delay is the pause after a failed try; tests that do not
  // measure it pass a short one.
  CContentWarehouseClientPtr NewClient(int nMaxRetries = 10, std::chrono::microseconds delay = 100ms,
                                       bool bProxy = false, bool bAddresses = false) {
    return CContentWarehouseClient::Create("127.0.0.1", m_spWarehouse->WarehousePort(), bProxy, bAddresses, nMaxRetries,
                                           delay);
  }

  // Polls until the request leaves PENDING (or the hang bound, limit scaled, runs out).
  static CWRequestState WaitFor(CContentWarehouseRequest* pRequest, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + velmora_test::HangBound(limit);
    while (pRequest->GetRequestState() == CWREQUEST_STATE_PENDING && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    // May still be PENDING when the bound has run out, so callers compare the state instead of
    // assuming an end.
    return pRequest->GetRequestState();
  }
  static bool WaitUntil(const std::function<bool()>& fn, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + velmora_test::HangBound(limit);
    // The condition is tried before the clock, so one that already holds succeeds at once.
    while (!fn()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // The folder strName of the test's own, made where missing and held, that downloads go into.
  std::shared_ptr<const platform::HeldFolder> Archives(const std::string& strName) const {
    fs::create_directories(root() / strName);
    auto spFolder = std::make_shared<platform::HeldFolder>();
    int nError = 0;
    // The open folder itself is handed to a download, not its path. A failure to open is reported
    // here, but the folder object is still returned.
    EXPECT_TRUE(spFolder->Open((root() / strName).string(), nError)) << std::strerror(nError);
    return spFolder;
  }

  // Keeps the order in which the server recorded the requests, so back() is the latest to that
  // server and indexes can be compared across calls.
  std::vector<Json> RequestsTo(const std::string& server) const {
    std::vector<Json> vec;
    for (const Json& r : m_spWarehouse->Requests())
      if (r["server"] == server) vec.push_back(r);
    return vec;
  }

  // The chunk of the built layer named strLayer, as a layer manifest lists it.
  CChunkPtr BuiltChunk(const std::string& strLayer) const {
    // Takes the first chunk only, which is enough because each layer built here has exactly one.
    // An unknown layer name gives null.
    for (const Json& layer : m_built["layers"]) {
      if (layer["name"] != strLayer) continue;
      const Json& c = layer["chunks"][0];
      CChunkPtr spChunk = CChunk::Create();
      spChunk->SetHash(CBWString(c["hash"].get<std::string>().c_str()));
      spChunk->SetSize(c["size"].get<uint64_t>());
      // Size and archive size are different values: the archive size is what a finished download
      // is measured against, the size is passed on to extraction.
      spChunk->SetArchiveSize(c["archive_size"].get<int64_t>());
      return spChunk;
    }
    return nullptr;
  }

  // Resolves version 1.0 of the product and returns it, or null if the request failed. The product
  // is taken before Orphan, because the request may be gone afterwards.
  CProductPtr ResolveRelease(const CContentWarehouseClientPtr& spClient) {
    CCWReq_ResolveProductRef* pReq =
        spClient->CreateRequestResolveProductRef(CCWProductRef::CreateForRelease(kProduct, CVLVersion("1.0")));
    EXPECT_NE(nullptr, pReq);
    if (pReq == nullptr) return nullptr;
    EXPECT_EQ(CWREQUEST_STATE_SUCCEEDED, WaitFor(pReq));
    CProductPtr spProduct = pReq->GetProduct();
    pReq->Orphan();
    return spProduct;
  }

  // Reset in TearDown, before the members of the base class that hold the folder.
  std::unique_ptr<TestWarehouse> m_spWarehouse;
  // The builder's description of the product: its layers with their chunks, and the playable hash.
  Json m_built;
};

// ---- Product references ----

TEST_F(WarehouseTest, ResolvesProductReferencesThroughTheirPaths) {
  const std::string strPlayable = m_built["playable_hash"];
  struct Case {
    CCWProductRef ref;
    std::string path;
  } cases[] = {
      {CCWProductRef(CCWProductRef::REF_TYPE_POINTER, kPointer, -1, -1, -1), "/pointer/sky%20pointer/mac"},
      {CCWProductRef::CreateForRelease(kProduct, CVLVersion("1.0")), "/release/Sky%20Game/1.0"},
      {CCWProductRef::CreateForPlayableHash(kProduct, CBWString(strPlayable.c_str())),
       "/playable/Sky%20Game/" + strPlayable},
  };
  // Made in one burst, they go out in the order they were made.
  CContentWarehouseClientPtr spClient = NewClient();
  std::vector<CCWReq_ResolveProductRef*> vecRequests;
  // All three are created before any is waited for, so the queue's order is what decides the order
  // on the wire.
  for (const Case& c : cases) vecRequests.push_back(spClient->CreateRequestResolveProductRef(c.ref));
  const std::vector<Json> requests = [&] {
    // The result of the wait is not used: the size check below reports a shortfall before
    // requests[i] is read.
    WaitUntil([&] { return m_spWarehouse->Requests().size() == std::size(cases); });
    return m_spWarehouse->Requests();
  }();
  ASSERT_EQ(std::size(cases), requests.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    CCWReq_ResolveProductRef* pReq = vecRequests[i];
    ASSERT_NE(nullptr, pReq);
    ASSERT_EQ(CWREQUEST_STATE_SUCCEEDED, WaitFor(pReq));
    ASSERT_TRUE(pReq->GetProduct());
    EXPECT_EQ(CBWString(kProduct), pReq->GetProduct()->GetName());
    // Bin and Data, known by hash so far; their chunks come with the layer manifest.
    EXPECT_EQ(2u, pReq->GetProduct()->GetLayers().size());
    pReq->Orphan();
    EXPECT_EQ("GET", requests[i]["method"]);
    EXPECT_EQ(cases[i].path, requests[i]["path"]);
    EXPECT_EQ("Brackwater Velmora API Client/1.0", TestWarehouse::Header(requests[i], "User-Agent"));
  }
}

// A reference to a whole product cannot be turned into a path. It fails not only its own request
// but the client, and a failed client returns null for further requests.
TEST_F(WarehouseTest, RefusedReferenceTypesFailTheClientAndLaterCreatesAreRefused) {
  LogCapture log;
  CContentWarehouseClientPtr spClient = NewClient(3, 10ms);
  // sizeof counts the terminating NUL, so the argument is 8 for "Sky Game".
  CCWReq_ResolveProductRef* pReq = spClient->CreateRequestResolveProductRef(
      CCWProductRef(CCWProductRef::REF_TYPE_PRODUCT, kProduct, static_cast<int32_t>(sizeof(kProduct) - 1), -1, -1));
  ASSERT_NE(nullptr, pReq);
  EXPECT_EQ(CWREQUEST_STATE_FAILED, WaitFor(pReq));
  pReq->Orphan();
  EXPECT_TRUE(log.Contains("Content warehouse does not support referencing an entire product."));
  // The refusal happens before anything is sent.
  EXPECT_TRUE(m_spWarehouse->Requests().empty());
  EXPECT_EQ(CWCLIENT_STATE_FAILED, spClient->GetState());
  EXPECT_EQ(nullptr,
            spClient->CreateRequestResolveProductRef(CCWProductRef::CreateForRelease(kProduct, CVLVersion("1.0"))));
  EXPECT_TRUE(log.Contains("Content warehouse is no longer making requests."));
}

// ---- Layer manifests ----

TEST_F(WarehouseTest, ResolvesLayersWithSortedHashesJoinedByCRLF) {
  // The address option changes the request path and what the chunks carry, so each setting gets a
  // client and a product of its own.
  for (const bool bAddresses : {false, true}) {
    SCOPED_TRACE(bAddresses);
    CContentWarehouseClientPtr spClient = NewClient(10, 100ms, false, bAddresses);
    CProductPtr spProduct = ResolveRelease(spClient);
    ASSERT_TRUE(spProduct);
    CCWReq_ResolveLayers* pReq = spClient->CreateRequestResolveLayers(spProduct);
    ASSERT_NE(nullptr, pReq);
    ASSERT_EQ(CWREQUEST_STATE_SUCCEEDED, WaitFor(pReq));
    pReq->Orphan();

    std::vector<std::string> hashes;
    for (const Json& layer : m_built["layers"]) hashes.push_back(layer["hash"]);
    // The client is expected to send the hashes sorted, whatever order the builder listed them in.
    std::sort(hashes.begin(), hashes.end());
    // The manifest request has finished, so the latest recorded request is that one.
    const Json last = m_spWarehouse->Requests().back();
    EXPECT_EQ("POST", last["method"]);
    EXPECT_EQ(std::string("/layer-manifest/Sky%20Game/with-files") + (bAddresses ? "/with-addresses" : ""),
              last["path"]);
    // The separator stands between the two hashes only; there is none after the last.
    EXPECT_EQ(hashes[0] + "\r\n" + hashes[1], last["body"]);

    for (const auto& [strHash, spLayer] : spProduct->GetLayers()) {
      ASSERT_EQ(1u, spLayer->GetChunks().size());
      // Download addresses arrive only when they were asked for.
      EXPECT_EQ(bAddresses ? 1u : 0u, spLayer->GetChunks()[0]->GetDownloadAddresses().size());
    }

    // Every layer now has its chunks: no second call.
    const size_t nBefore = m_spWarehouse->Requests().size();
    // The request still succeeds, but from what the product already holds, so the server's count
    // stays the same.
    pReq = spClient->CreateRequestResolveLayers(spProduct);
    ASSERT_EQ(CWREQUEST_STATE_SUCCEEDED, WaitFor(pReq));
    pReq->Orphan();
    EXPECT_EQ(nBefore, m_spWarehouse->Requests().size());
  }
}

// ---- Chunk archives ----

TEST_F(WarehouseTest, DownloadsAChunkArchiveThatExtractsToTheSourceFiles) {
  CContentWarehouseClientPtr spClient = NewClient();
  // The chunk comes from the builder's description, so no product or manifest has to be resolved
  // first.
  CChunkPtr spChunk = BuiltChunk("Data");
  ASSERT_TRUE(spChunk);
  CChangeProgress progress;
  const fs::path archives = root() / "layer-archives";
  CCWReq_DownloadChunk* pReq =
      spClient->CreateRequestDownloadChunk(kProduct, spChunk, Archives("layer-archives"), &progress);
  ASSERT_NE(nullptr, pReq);
  ASSERT_EQ(CWREQUEST_STATE_SUCCEEDED, WaitFor(pReq));
  // The archive is stored under the chunk's hash. The path is built from the chunk, not from the
  // request, so it stays usable after Orphan.
  const fs::path archive = archives / std::string(spChunk->GetHash());
  pReq->Orphan();
  // Progress counts archive bytes as transferred, not the size of the extracted files.
  EXPECT_EQ(static_cast<uint64_t>(spChunk->GetArchiveSize()), progress.m_uBytesDownloaded.load());
  EXPECT_EQ(
      velmora_test::ReadFile(m_spWarehouse->WarehouseDir() / "chunks" / kProduct / std::string(spChunk->GetHash())),
      velmora_test::ReadFile(archive));

  const std::vector<Json> web = RequestsTo("warehouse");
  ASSERT_FALSE(web.empty());
  // The list of chunk servers is fetched from the warehouse before the archive is fetched from a
  // chunk server.
  EXPECT_EQ("/ssl-download-locations", web.back()["path"]);
  const std::vector<Json> chunks = RequestsTo("chunks");
  ASSERT_EQ(1u, chunks.size());
  EXPECT_EQ("/Sky%20Game/" + std::string(spChunk->GetHash()), chunks[0]["path"]);

  // The builder's archive and hashes are the content model's own.
  const fs::path out = root() / "out";
  ASSERT_TRUE(
      CChunk::ExtractArchive(archive.c_str(), out.c_str(), spChunk->GetHash(), spChunk->GetSize(), nullptr, false));
  EXPECT_EQ("level one\n", velmora_test::ReadFile(out / "levels" / "one.txt"));
  // Builds the layer again from the source folder. Equal chunk and layer hashes show that the test
  // builder and the content model compute them alike, so the other tests may rely on the builder's
  // hashes.
  CLayerPtr spLayer = CLayer::CreateFromSingleChunkDir((root() / "src" / "Data").c_str(), true);
  ASSERT_TRUE(spLayer);
  EXPECT_EQ(spChunk->GetHash(), spLayer->GetChunks()[0]->GetHash());
  for (const Json& layer : m_built["layers"]) {
    if (layer["name"] == "Data") {
      EXPECT_EQ(layer["hash"].get<std::string>(), std::string(spLayer->GetHash()));
    }
  }
}

// What an earlier try left under the archive's name: a whole archive (the listed size) is
// kept; one of another size is fetched again; a link is removed as the link it is, never
// written through, whatever it names (a user's file of the listed size too).
TEST_F(WarehouseTest, ReusesAnArchiveOfTheListedSizeAndFetchesAnythingElseAgain) {
  CContentWarehouseClientPtr spClient = NewClient();
  CChunkPtr spChunk = BuiltChunk("Bin");
  const fs::path archive = root() / "archives" / std::string(spChunk->GetHash());
  // The archive as the server holds it, the reference for both content and size.
  const std::string good =
      velmora_test::ReadFile(m_spWarehouse->WarehouseDir() / "chunks" / kProduct / std::string(spChunk->GetHash()));
  const fs::path users = root() / "users-file";
  struct Case {
    const char* szWhat;
    std::string onDisk;
    bool bLink;  // onDisk is the user's file, and the archive's name a link to it
    bool fetched;
  } cases[] = {
      {"an archive of the listed size", std::string(good.size(), 'x'), false, false},
      {"an archive cut short", good.substr(1), false, true},
      {"a link to a user's file of the listed size", std::string(good.size(), 'u'), true, true},
      {"a link to a user's file of another size", "the user's notes\n", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szWhat);
    std::error_code ec;
    // Clears what the previous case left. The error code overload does not throw, and removing a
    // symlink removes the link, not the file it names.
    fs::remove(archive, ec);
    if (c.bLink) {
      m_dir->WriteFile("users-file", c.onDisk);
      fs::create_directories(archive.parent_path());
      fs::create_symlink(users, archive);
    } else {
      m_dir->WriteFile("archives/" + std::string(spChunk->GetHash()), c.onDisk);
    }
    // Requests pile up over the cases, so each case counts from here.
    const size_t nBefore = RequestsTo("chunks").size();
    CChangeProgress progress;
    CCWReq_DownloadChunk* pReq =
        spClient->CreateRequestDownloadChunk(kProduct, spChunk, Archives("archives"), &progress);
    ASSERT_EQ(CWREQUEST_STATE_SUCCEEDED, WaitFor(pReq));
    pReq->Orphan();
    // The first case is filled with 'x' and still kept: only the size is compared at this stage,
    // not the content.
    EXPECT_EQ(nBefore + (c.fetched ? 1 : 0), RequestsTo("chunks").size());
    EXPECT_FALSE(fs::is_symlink(archive));
    EXPECT_EQ(c.fetched ? good : c.onDisk, velmora_test::ReadFile(archive));
    // A kept archive counts in full as well, so the progress reaches the same total with or
    // without a transfer.
    EXPECT_EQ(good.size(), progress.m_uBytesDownloaded.load());
    // The file behind the link must hold its old bytes although an archive was written under the
    // link's name.
    if (c.bLink) {
      EXPECT_EQ(c.onDisk, velmora_test::ReadFile(users)) << "the user's file changed";
    }
  }
}

// Covers both sources of chunk servers: the list from the warehouse and the addresses a chunk
// carries itself. Plain http entries are logged and left out of both.
TEST_F(WarehouseTest, ServerListKeepsOnlySecureLinesAndAddressesRotateOnRetries) {
  LogCapture log;
  ASSERT_TRUE(m_spWarehouse->SetKnobs({{"insecure_server_line", true}}));
  CContentWarehouseClientPtr spClient = NewClient(10, 10ms);
  CChunkPtr spChunk = BuiltChunk("Bin");
  CCWReq_DownloadChunk* pReq = spClient->CreateRequestDownloadChunk(kProduct, spChunk, Archives("a"), nullptr);
  ASSERT_EQ(CWREQUEST_STATE_SUCCEEDED, WaitFor(pReq));
  pReq->Orphan();
  EXPECT_TRUE(log.Contains("Ignoring non-secure chunk server: http://127.0.0.1:1"));

  // The chunk's own addresses: each retry takes the next; an insecure one is refused.
  const std::string base = "https://127.0.0.1:" + std::to_string(m_spWarehouse->ChunksPort());
  CChunkPtr spOwn = BuiltChunk("Data");
  // Three addresses, of which two remain. The first puts /a before the path and fails there, so
  // the retry goes to the last one, which serves the chunk.
  for (const std::string& a : {base + "/a", "http://127.0.0.1:" + std::to_string(m_spWarehouse->ChunksPort()), base})
    spOwn->AddDownloadAddress(CBWString(a.c_str()));
  const size_t nBefore = RequestsTo("chunks").size();
  pReq = spClient->CreateRequestDownloadChunk(kProduct, spOwn, Archives("b"), nullptr);
  ASSERT_EQ(CWREQUEST_STATE_SUCCEEDED, WaitFor(pReq));
  pReq->Orphan();
  const std::vector<Json> chunks = RequestsTo("chunks");
  // One failed and one successful request. A try at the http address would have been a third.
  ASSERT_EQ(nBefore + 2, chunks.size());
  EXPECT_EQ("/a/Sky%20Game/" + std::string(spOwn->GetHash()), chunks[nBefore]["path"]);
  EXPECT_EQ("/Sky%20Game/" + std::string(spOwn->GetHash()), chunks[nBefore + 1]["path"]);
  EXPECT_TRUE(log.ContainsSubstring("Ignoring non-secure chunk server: http://127.0.0.1:"));
}

TEST_F(WarehouseTest, NoSecureChunkServerFailsTheDownload) {
  LogCapture log;
  ASSERT_TRUE(m_spWarehouse->SetKnobs(
      {{"replies", {{"/ssl-download-locations", {{"status", 200}, {"body", "http://127.0.0.1:1\n"}}}}}}));
  // Two tries, so the client fails soon and the number of list requests below is exact.
  CContentWarehouseClientPtr spClient = NewClient(2, 10ms);
  CCWReq_DownloadChunk* pReq =
      spClient->CreateRequestDownloadChunk(kProduct, BuiltChunk("Bin"), Archives("a"), nullptr);
  // The only line of the list is insecure, which leaves no server, and the download fails without
  // contacting one.
  EXPECT_EQ(CWREQUEST_STATE_FAILED, WaitFor(pReq));
  pReq->Orphan();
  EXPECT_TRUE(log.Contains("No chunk servers were found to download from."));
  // The list is asked for again at the next try.
  EXPECT_EQ(2u, RequestsTo("warehouse").size());
}

// The bytes of the transfer cut short leave the downloaded count: it ends at the archive's size.
TEST_F(WarehouseTest, ATruncatedArchiveFailsItsDownloadAndTheNextTryFetchesItWhole) {
  // Only the first reply is cut short (the server decides as it answers, so the knob is
  // not changed while a reply may be on its way).
  ASSERT_TRUE(m_spWarehouse->SetKnobs({{"truncate", "chunks"}, {"truncate_count", 1}}));
  // The pause leaves time between the short first reply and the second try.
  CContentWarehouseClientPtr spClient = NewClient(10, 1s);
  CChunkPtr spChunk = BuiltChunk("Bin");
  const fs::path archive = root() / "a" / std::string(spChunk->GetHash());
  CChangeProgress progress;
  CCWReq_DownloadChunk* pReq = spClient->CreateRequestDownloadChunk(kProduct, spChunk, Archives("a"), &progress);
  ASSERT_EQ(CWREQUEST_STATE_SUCCEEDED, WaitFor(pReq));
  // One request for the transfer cut short and one for the whole archive.
  EXPECT_EQ(2u, RequestsTo("chunks").size());
  // The second transfer must not be appended to the bytes the first one left.
  EXPECT_EQ(static_cast<uintmax_t>(spChunk->GetArchiveSize()), fs::file_size(archive));
  EXPECT_EQ(static_cast<uint64_t>(spChunk->GetArchiveSize()), progress.m_uBytesDownloaded.load());
  // An archive thrown away after its download (it failed its check) leaves the count too.
  pReq->WithdrawProgress();
  // The request is still held here, because only it knows how much it added to the count; Orphan
  // follows after.
  EXPECT_EQ(0u, progress.m_uBytesDownloaded.load());
  pReq->Orphan();
}

// A server that stops sending without closing the connection must not block the download for good:
// the stall limit ends the transfer, and the usual retry follows.
TEST_F(WarehouseTest, AChunkServerStallingMidBodyIsEndedAndTheNextTryFetchesItWhole) {
  // A static value shared by every connection in the process, so it is saved here and put back
  // below.
  const long nStallSeconds = CHttpConnection::ms_nStallSeconds;
  CHttpConnection::ms_nStallSeconds = 2;
  // Only the first chunk reply stalls; the second try gets a complete one.
  ASSERT_TRUE(m_spWarehouse->SetKnobs({{"stall", "chunks"}, {"stall_count", 1}}));
  CContentWarehouseClientPtr spClient = NewClient(10, 100ms);
  CChunkPtr spChunk = BuiltChunk("Bin");
  const fs::path archive = root() / "a" / std::string(spChunk->GetHash());
  CChangeProgress progress;
  CCWReq_DownloadChunk* pReq = spClient->CreateRequestDownloadChunk(kProduct, spChunk, Archives("a"), &progress);
  // EXPECT and not ASSERT: an ASSERT would leave the function before the stall limit is restored.
  EXPECT_EQ(CWREQUEST_STATE_SUCCEEDED, WaitFor(pReq, 30s));
  pReq->Orphan();
  CHttpConnection::ms_nStallSeconds = nStallSeconds;
  EXPECT_EQ(2u, RequestsTo("chunks").size());
  EXPECT_EQ(static_cast<uintmax_t>(spChunk->GetArchiveSize()), fs::file_size(archive));
  // The ended transfer's bytes are not counted.
  EXPECT_EQ(static_cast<uint64_t>(spChunk->GetArchiveSize()), progress.m_uBytesDownloaded.load());
}

// ---- Replies past their limit, and replies that are not the document asked for ----

// Asked for again, such a reply would pass the limit again: the request fails at once, after
// one request, and says which limit the reply passed. The client goes on.
TEST_F(WarehouseTest, AReplyPastItsLimitFailsAtOnceAfterOneRequestNamingTheLimit) {
  struct Case {
    const char* szPath;
    Json reply;
    std::string strKind;
    std::string strLimit;
  } cases[] = {
      {"/release/Sky%20Game/1.0",
       {{"status", 200}, {"prefix", "<product name=\"Sky Game\">"}, {"body", "\n"}, {"repeat", 9 << 20}},
       "product document",
       "8388608"},
      {"/ssl-download-locations",
       {{"status", 200}, {"body", "https://127.0.0.1/\n"}, {"repeat", 10000}},
       "download locations",
       "65536"},
  };
  // Both replies are clearly too long: 9 << 20 repeats of one byte make 9437184 against 8388608,
  // and 10000 lines of 19 bytes make 190000 against 65536.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szPath);
    LogCapture log;
    ASSERT_TRUE(m_spWarehouse->SetKnobs({{"replies", {{c.szPath, c.reply}}}}));
    const size_t nBefore = m_spWarehouse->Requests().size();
    // Ten tries are allowed, so a single recorded request shows that the reply itself ruled out a
    // retry.
    CContentWarehouseClientPtr spClient = NewClient(10, 1s);
    CContentWarehouseRequest* pReq = nullptr;
    // rfind with position 0 can match only at the start, so this asks whether the path begins with
    // /release/.
    if (std::string(c.szPath).rfind("/release/", 0) == 0)
      pReq = spClient->CreateRequestResolveProductRef(CCWProductRef::CreateForRelease(kProduct, CVLVersion("1.0")));
    else
      pReq = spClient->CreateRequestDownloadChunk(kProduct, BuiltChunk("Bin"), Archives("a"), nullptr);
    ASSERT_NE(nullptr, pReq);
    EXPECT_EQ(CWREQUEST_STATE_FAILED, WaitFor(pReq));
    // The text is stored in the request for the caller; the log line checked below is a separate
    // message that adds the URL.
    EXPECT_EQ("sent a " + c.strKind + " reply longer than its limit of " + c.strLimit + " bytes",
              std::string(pReq->GetFailure()));
    pReq->Orphan();
    EXPECT_EQ(nBefore + 1, m_spWarehouse->Requests().size());
    const std::string strURL = "http://127.0.0.1:" + std::to_string(m_spWarehouse->WarehousePort()) + c.szPath;
    EXPECT_TRUE(log.ContainsSubstring("The " + c.strKind + " reply is longer than " + c.strLimit +
                                      " bytes: the request fails. It came from " + strURL +
                                      " and is not asked for again"));
    // Unlike ten ordinary failures in a row, this one ends the request alone.
    EXPECT_EQ(CWCLIENT_STATE_RUNNING, spClient->GetState());
  }
}

// A 200 reply whose body is not the document asked for (a sign-in page) fails with a line of
// its own: what was asked for, and what came, made safe for the log.
TEST_F(WarehouseTest, AReplyThatIsNotTheDocumentAskedForSaysWhatCame) {
  const std::string strPage = "<!DOCTYPE html>\r\n<html><head><meta charset=utf-8><title>Sign in</title></head>";
  // Expected start of the description: content type, full length in bytes, then the beginning of
  // the body. The line break shows as \x0D\x0A, so a reply cannot start a new line in the log.
  const std::string strShown = "content type text/html; charset=utf-8, " + std::to_string(strPage.size()) +
                               " bytes, starting \"<!DOCTYPE html>\\x0D\\x0A<html><head><meta charset=utf-8>";
  const Json page = {{"status", 200}, {"content_type", "text/html; charset=utf-8"}, {"body", strPage}};
  struct Case {
    const char* szPath;
    const char* szKind;
  } cases[] = {{"/release/Sky%20Game/1.0", "product document"},
               {"/layer-manifest/Sky%20Game/with-files", "layer manifest"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szPath);
    LogCapture log;
    // With one try allowed, the bad reply fails its request at once.
    CContentWarehouseClientPtr spClient = NewClient(1, 10ms);
    // Takes back the page set in the previous round, since the product is first resolved from the
    // real document.
    ASSERT_TRUE(m_spWarehouse->SetKnobs(Json::object()));
    CProductPtr spProduct = ResolveRelease(spClient);
    ASSERT_TRUE(spProduct);
    ASSERT_TRUE(m_spWarehouse->SetKnobs({{"replies", {{c.szPath, page}}}}));
    CContentWarehouseRequest* pReq = nullptr;
    if (std::string(c.szKind) == "product document")
      pReq = spClient->CreateRequestResolveProductRef(CCWProductRef::CreateForRelease(kProduct, CVLVersion("1.0")));
    else
      pReq = spClient->CreateRequestResolveLayers(spProduct);
    ASSERT_NE(nullptr, pReq);
    EXPECT_EQ(CWREQUEST_STATE_FAILED, WaitFor(pReq));
    const std::string strFailure(pReq->GetFailure());
    // Only the beginning is compared, so how much of the page is quoted after this point is left
    // open.
    EXPECT_EQ(0u, strFailure.rfind("sent a reply that is not a usable " + std::string(c.szKind) + " (" + strShown, 0))
        << strFailure;
    pReq->Orphan();
    const std::string strURL = "http://127.0.0.1:" + std::to_string(m_spWarehouse->WarehousePort()) + c.szPath;
    EXPECT_TRUE(log.ContainsSubstring("The reply from " + strURL + " is not a usable " + c.szKind + ": " + strShown));
    // The transfer itself worked; the log must not blame it for a body that could not be used.
    EXPECT_FALSE(log.ContainsSubstring("CURL: Error"));
  }
}

// ---- Failures and retries ----

TEST_F(WarehouseTest, TenConsecutiveFailuresThreeSecondsApartFailTheClient) {
  // Far more failures than the client has tries, so no request can succeed by chance.
  ASSERT_TRUE(m_spWarehouse->SetKnobs({{"fail_count", 1000}, {"fail_status", 500}}));
  // Ten tries have nine pauses between them, about 27 seconds in all, which is why the wait below
  // gets 60.
  CContentWarehouseClientPtr spClient = NewClient(10, 3s);
  CCWReq_ResolveProductRef* pFirst =
      spClient->CreateRequestResolveProductRef(CCWProductRef::CreateForRelease(kProduct, CVLVersion("1.0")));
  CCWReq_ResolveProductRef* pSecond =
      spClient->CreateRequestResolveProductRef(CCWProductRef::CreateForRelease(kProduct, CVLVersion("1.0")));
  ASSERT_NE(nullptr, pSecond);
  EXPECT_EQ(CWREQUEST_STATE_FAILED, WaitFor(pFirst, 60s));
  // Fails together with the client, without tries of its own; the shorter limit is enough once the
  // first has failed.
  EXPECT_EQ(CWREQUEST_STATE_FAILED, WaitFor(pSecond, 5s));
  pFirst->Orphan();
  pSecond->Orphan();
  EXPECT_EQ(CWCLIENT_STATE_FAILED, spClient->GetState());
  const std::vector<Json> requests = m_spWarehouse->Requests();
  // Ten in total, not ten for each of the two requests.
  ASSERT_EQ(10u, requests.size());
  // The failed request waits out each pause; a loose bound, not a timing check.
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_GE(requests[i]["time"].get<double>() - requests[i - 1]["time"].get<double>(), 2.5) << i;
  }
}

// Three rounds, each starting from an idle client. The client calls the notice once per finished
// request, and the notice must find the final state already set.
TEST_F(WarehouseTest, ANewRequestWakesTheIdleThreadAndEachOutcomeIsAnnouncedOnceItIsSet) {
  // The idle thread would wake only once a minute on its own: every request below is made
  // because its creation woke it. The notice reads the state the request had then.
  std::mutex mutex;
  // Declared before the client, so the client is destroyed first and its notice cannot use a
  // destroyed mutex, condition variable or list.
  std::condition_variable cv;
  std::vector<CWRequestState> vecSeen;
  // Guarded by the mutex, because the notice reads it while the test changes it.
  CCWReq_ResolveProductRef* pCurrent = nullptr;
  CContentWarehouseClientPtr spClient = CContentWarehouseClient::Create(
      "127.0.0.1", m_spWarehouse->WarehousePort(), false, false, 10, 100ms,
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        // A notice that comes before the state is set, or while no request is current, records
        // PENDING and fails the comparison below.
        vecSeen.push_back(pCurrent != nullptr ? pCurrent->GetRequestState() : CWREQUEST_STATE_PENDING);
        cv.notify_all();
      },
      std::chrono::minutes(1));
  for (size_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    {
      // Held across the creation, so a notice for a very quick request waits until pCurrent points
      // to it.
      std::lock_guard<std::mutex> lock(mutex);
      pCurrent = spClient->CreateRequestResolveProductRef(CCWProductRef::CreateForRelease(kProduct, CVLVersion("1.0")));
      ASSERT_NE(nullptr, pCurrent);
    }
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a notice that came before this wait began. It asks for exactly n, so a
    // notice given twice shows up as a wrong count.
    ASSERT_TRUE(cv.wait_for(lock, velmora_test::HangBound(20s), [&] { return vecSeen.size() == n; }));
    EXPECT_EQ(CWREQUEST_STATE_SUCCEEDED, vecSeen.back());
    // The lock is still held, so no notice can read pCurrent between giving up the request and
    // clearing the pointer.
    pCurrent->Orphan();
    pCurrent = nullptr;
  }
}

// The limit counts failures in a row. There are four failures against a limit of 3, but a success
// after the first two starts the count again.
TEST_F(WarehouseTest, ASuccessBetweenFailuresResetsTheCount) {
  ASSERT_TRUE(m_spWarehouse->SetKnobs({{"fail_count", 2}, {"fail_status", 404}}));
  CContentWarehouseClientPtr spClient = NewClient(3, 10ms);
  ASSERT_TRUE(ResolveRelease(spClient));
  ASSERT_TRUE(m_spWarehouse->SetKnobs({{"fail_count", 2}, {"fail_status", 500}}));
  ASSERT_TRUE(ResolveRelease(spClient));
  EXPECT_EQ(CWCLIENT_STATE_RUNNING, spClient->GetState());
  // Two failures and a success in each half: 3 + 3.
  EXPECT_EQ(6u, m_spWarehouse->Requests().size());
}

// Feeds the readers documents that are well formed but hold unusable names, hashes or paths, and
// documents cut off in the middle. A bad product document must yield no product; a bad manifest
// must leave the product without chunks.
TEST_F(WarehouseTest, HostileRepliesFailTheirRequests) {
  LogCapture log;
  // 64 lower-case characters, a form the readers accept as a hash, so that only the field under
  // test is wrong.
  const std::string good(64, 'a');
  const std::string product = "<product name=\"%s\"><release version=\"1\"><layer hash=\"" + good +
                              "\" size=\"1\" name=\"L\"/></release></product>";
  // Puts the name in place of the two characters %s and leaves the template itself unchanged for
  // the next case.
  auto doc = [&](const std::string& name) {
    std::string s = product;
    return s.replace(s.find("%s"), 2, name);
  };
  const std::string layers =
      "<layers><layer hash=\"%L\"><chunk hash=\"%C\" size=\"1\" archive-size=\"1\">"
      "<file hash=\"" +
      good + "\" path=\"%P\" size=\"1\"/></chunk></layer></layers>";
  // Fills one manifest from its three marks; the layer hash is the one the product document lists,
  // so the manifest matches the product.
  auto manifest = [&](const std::string& chunk, const std::string& path) {
    std::string s = layers;
    s.replace(s.find("%L"), 2, good);
    s.replace(s.find("%C"), 2, chunk);
    s.replace(s.find("%P"), 2, path);
    return s;
  };
  // An empty layers member means that the product document itself must be refused; otherwise the
  // product is good and the manifest is the bad one.
  struct Case {
    const char* what;
    std::string release;
    std::string layers;
  } cases[] = {
      {"product name with a separator", doc("../evil"), ""},
      {"product name \"..\"", doc(".."), ""},
      {"chunk hash that leaves its folder", doc("Fine"), manifest("../../x", "f")},
      {"chunk hash in upper case", doc("Fine"), manifest(std::string(64, 'A'), "f")},
      {"file path that leaves the layer", doc("Fine"), manifest(std::string(64, 'b'), "../../etc/x")},
      // Whole as far as they go: the reader must not take them for complete documents.
      {"product document cut short", doc("Fine").substr(0, doc("Fine").find("</release>")), ""},
      {"manifest cut short", doc("Fine"),
       manifest(std::string(64, 'b'), "f").substr(0, manifest(std::string(64, 'b'), "f").find("</chunk>"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The paths stay the same in all cases, because the client asks for product Fine, version 1,
    // whatever name the document then gives.
    Json replies = {{"/release/Fine/1", {{"status", 200}, {"body", c.release}}}};
    replies["/layer-manifest/Fine/with-files"] = {{"status", 200}, {"body", c.layers}};
    ASSERT_TRUE(m_spWarehouse->SetKnobs({{"replies", replies}}));
    // One try per case, and a new client each time because that one failure also ends the client.
    CContentWarehouseClientPtr spClient = NewClient(1, 10ms);
    CCWReq_ResolveProductRef* pReq =
        spClient->CreateRequestResolveProductRef(CCWProductRef::CreateForRelease("Fine", CVLVersion("1")));
    const CWRequestState eState = WaitFor(pReq);
    // Read before Orphan, after which the request must not be used.
    CProductPtr spProduct = pReq->GetProduct();
    pReq->Orphan();
    if (c.layers.empty()) {
      EXPECT_EQ(CWREQUEST_STATE_FAILED, eState);
      EXPECT_FALSE(spProduct);
      continue;
    }
    // Shows that the template is accepted when its fields are good, so the failure below comes
    // from the manifest.
    ASSERT_EQ(CWREQUEST_STATE_SUCCEEDED, eState);
    CCWReq_ResolveLayers* pLayers = spClient->CreateRequestResolveLayers(spProduct);
    EXPECT_EQ(CWREQUEST_STATE_FAILED, WaitFor(pLayers));
    pLayers->Orphan();
    // The layer is looked up by hash and must have kept none of the manifest's chunks, not even
    // those read before the bad field.
    EXPECT_TRUE(spProduct->GetLayerByHash(CBWString(good.c_str()))->GetChunks().empty());
  }
  EXPECT_FALSE(fs::exists(root() / "etc"));
}

// ---- Proxy authentication ----

TEST_F(WarehouseTest, ProxyAuthenticationPausesUntilCredentialsArrive) {
  // Plain requests through an authenticating proxy, then HTTPS whose CONNECT is refused.
  for (const char* szMode : {"all", "connect"}) {
    SCOPED_TRACE(szMode);
    LogCapture log;
    ASSERT_TRUE(
        m_spWarehouse->SetKnobs({{"proxy_mode", szMode}, {"proxy_user", "alice"}, {"proxy_password", "s3cret pass"}}));
    const std::string proxy = "http://127.0.0.1:" + std::to_string(m_spWarehouse->ProxyPort());
    // Set before the client is created, as the client is told only whether to use a proxy, not
    // which one.
    setenv("http_proxy", proxy.c_str(), 1);
    setenv("https_proxy", proxy.c_str(), 1);
    CContentWarehouseClientPtr spClient = NewClient(10, 10ms, true);
    // The chunk servers speak HTTPS, which goes through a proxy by CONNECT, so this mode needs a
    // download; the other uses a plain product request.
    const bool bConnect = std::string(szMode) == "connect";
    CContentWarehouseRequest* pReq = nullptr;
    if (bConnect)
      pReq = spClient->CreateRequestDownloadChunk(kProduct, BuiltChunk("Bin"), Archives("a"), nullptr);
    else
      pReq = spClient->CreateRequestResolveProductRef(CCWProductRef::CreateForRelease(kProduct, CVLVersion("1.0")));
    ASSERT_NE(nullptr, pReq);
    // The need for credentials is a state of the client, not a failure of the request; the request
    // stays PENDING while the client waits.
    ASSERT_TRUE(WaitUntil([&] { return spClient->NeedsProxyCredentials(); }));
    CBWString strHost;
    CBWString strRealm;
    spClient->GetProxyAuthHostAndRealm(strHost, strRealm);
    // The host is given with its scheme and port, just as in the environment variable.
    EXPECT_EQ(CBWString(proxy.c_str()), strHost);
    EXPECT_EQ(CBWString("Test Realm"), strRealm);
    EXPECT_FALSE(spClient->HasProxyCredentials());

    // An empty user name keeps the pause; wrong credentials are asked for again.
    EXPECT_TRUE(spClient->SetProxyCredentials(CProxyCredentials("", "x")));
    // The call above was accepted, yet an empty name does not count as an answer, so the client
    // still asks.
    EXPECT_TRUE(spClient->NeedsProxyCredentials());
    EXPECT_TRUE(spClient->SetProxyCredentials(CProxyCredentials("alice", "wrong")));
    // The wrong password is found out only by another round trip to the proxy, so the need comes
    // back after a while and has to be polled for.
    ASSERT_TRUE(WaitUntil([&] { return spClient->NeedsProxyCredentials(); }));
    // True even though the proxy refused them: it tells that credentials were given, not that they
    // work.
    EXPECT_TRUE(spClient->HasProxyCredentials());
    EXPECT_EQ(CWREQUEST_STATE_PENDING, pReq->GetRequestState());

    EXPECT_TRUE(spClient->SetProxyCredentials(CProxyCredentials("alice", "s3cret pass")));
    // With two refusals behind it the same request still completes, without being created again.
    EXPECT_EQ(CWREQUEST_STATE_SUCCEEDED, WaitFor(pReq));
    pReq->Orphan();
    // Nothing is waiting for credentials any more, so even the right ones are turned down.
    EXPECT_FALSE(spClient->SetProxyCredentials(CProxyCredentials("alice", "s3cret pass")));
    EXPECT_TRUE(log.Contains("Didn't need proxy credentials."));
    // Neither password may appear in the log, not even in part.
    EXPECT_FALSE(log.ContainsSubstring("s3cret"));
    EXPECT_FALSE(log.ContainsSubstring("wrong"));
    EXPECT_EQ(CWCLIENT_STATE_RUNNING, spClient->GetState());
    // The next round starts without the proxy rules of this one.
    ASSERT_TRUE(m_spWarehouse->SetKnobs(Json::object()));
  }
}

// ---- TLS ----

TEST_F(WarehouseTest, ChunkServersAreTrustedOnlyThroughTheCAFile) {
  LogCapture log;
  // A CA of its own in place of the chunk server's.
  ASSERT_TRUE(TestWarehouse::MakeOtherCA(root() / "other"));
  // Replaced before the client is created. The file is still a valid CA, only not the one that
  // signed the chunk server's certificate.
  fs::copy_file(root() / "other" / "ca-cert.pem", CARoot() / "ca-cert.pem", fs::copy_options::overwrite_existing);
  CContentWarehouseClientPtr spClient = NewClient(1, 10ms);
  CCWReq_DownloadChunk* pReq =
      spClient->CreateRequestDownloadChunk(kProduct, BuiltChunk("Bin"), Archives("a"), nullptr);
  EXPECT_EQ(CWREQUEST_STATE_FAILED, WaitFor(pReq));
  pReq->Orphan();
  // The TLS handshake fails before a request is sent, so the chunk server records nothing.
  EXPECT_TRUE(RequestsTo("chunks").empty());
  spClient.reset();

  // No CA file at all: nothing is requested.
  fs::remove(CARoot() / "ca-cert.pem");
  const size_t nBefore = m_spWarehouse->Requests().size();
  // A new client, since the first one failed and was created while a CA file was still there.
  spClient = NewClient(1, 10ms);
  CCWReq_ResolveProductRef* pRef =
      spClient->CreateRequestResolveProductRef(CCWProductRef::CreateForRelease(kProduct, CVLVersion("1.0")));
  EXPECT_EQ(CWREQUEST_STATE_FAILED, WaitFor(pRef));
  pRef->Orphan();
  EXPECT_TRUE(log.Contains("No CA file set!  Can't make any connections!"));
  // The product request would be plain HTTP, and it is held back as well.
  EXPECT_EQ(nBefore, m_spWarehouse->Requests().size());
}

// ---- Shutdown ----

TEST_F(WarehouseTest, DestroyingTheClientEndsAStalledTransfer) {
  // No count is given here, so the reply stays stalled until the client ends it.
  ASSERT_TRUE(m_spWarehouse->SetKnobs({{"stall", "chunks"}}));
  CContentWarehouseClientPtr spClient = NewClient();
  CCWReq_DownloadChunk* pReq =
      spClient->CreateRequestDownloadChunk(kProduct, BuiltChunk("Bin"), Archives("a"), nullptr);
  // Waits behind the stalled download, to show what becomes of a request that has not started.
  CCWReq_ResolveProductRef* pQueued =
      spClient->CreateRequestResolveProductRef(CCWProductRef::CreateForRelease(kProduct, CVLVersion("1.0")));
  // The client has to be inside the transfer when it is destroyed; the short sleep after this lets
  // the reply begin.
  ASSERT_TRUE(WaitUntil([&] { return !RequestsTo("chunks").empty(); }));
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  spClient.reset();
  // Well before the transfer's own stall limit of a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, velmora_test::HangBound(10s));
  // Shutdown is no outcome: neither request is marked as failed. Reading the states after the
  // reset is allowed because the test still owns its share of both.
  EXPECT_EQ(CWREQUEST_STATE_PENDING, pReq->GetRequestState());
  EXPECT_EQ(CWREQUEST_STATE_PENDING, pQueued->GetRequestState());
  // The client gave up its share when it was destroyed, so this call ends the request.
  pReq->Orphan();
  pQueued->Orphan();
}

// ---- Requests' own rules ----

TEST_F(WarehouseTest, RequestsDieWithTheSecondOfTheirTwoOwners) {
  LogCapture log;
  CContentWarehouseClientPtr spClient = NewClient();
  CCWReq_ResolveProductRef* pReq =
      spClient->CreateRequestResolveProductRef(CCWProductRef::CreateForRelease(kProduct, CVLVersion("1.0")));
  // Given up straight after creation; pReq must not be used from here on.
  pReq->Orphan();
  ASSERT_TRUE(ResolveRelease(spClient));  // the orphan was dropped, never made
  // Only the request made by ResolveRelease reached the server.
  EXPECT_EQ(1u, m_spWarehouse->Requests().size());
  // The connection belongs to the request thread, so a call from the test's thread gets null and a
  // log line.
  EXPECT_EQ(nullptr, spClient->GetHttpConnection());
  EXPECT_TRUE(log.Contains("Tried to get the HTTP connection outside of the request thread."));
}

// ---- HTTP connection on its own ----

TEST_F(WarehouseTest, ConnectionLogsFailedRepliesAndHandsOverEmptyBodies) {
  LogCapture log;
  ASSERT_TRUE(m_spWarehouse->SetKnobs(
      {{"replies", {{"/empty", {{"status", 200}, {"body", ""}}}, {"/gone", {{"status", 404}, {"body", "a\nb"}}}}}}));
  // Used directly, without a client: no retries, no thread and no one to ask for proxy
  // credentials.
  CHttpConnection objConnection(nullptr, false);
  const CBWString strServer = CBWString::FormatString("http://127.0.0.1:%d", m_spWarehouse->WarehousePort());
  // Starts with content, so the check below shows that an empty body replaces the old text and is
  // not just skipped.
  CBWString strResponse("x");
  EXPECT_TRUE(objConnection.MakeRequestForString(CHttpConnection::METHOD_GET, strServer, "/empty", "",
                                                 kReplyLimitDownloadLocations, &strResponse));
  EXPECT_TRUE(strResponse.empty());
  int fd = -1;
  int nError = 0;
  // The name "." makes root() itself the download folder, which is where the file is read back.
  ASSERT_TRUE(Archives(".")->CreateFile("f", 0666, fd, nError)) << std::strerror(nError);
  EXPECT_TRUE(objConnection.MakeRequestForFile(CHttpConnection::METHOD_GET, strServer, "/empty", "", fd, "f", nullptr));
  EXPECT_EQ("", velmora_test::ReadFile(root() / "f"));

  EXPECT_FALSE(objConnection.MakeRequestForString(CHttpConnection::METHOD_GET, strServer, "/gone", "",
                                                  kReplyLimitDownloadLocations, &strResponse));
  EXPECT_TRUE(log.Contains(std::string("Got response 404 when requesting: ") + strServer.c_str() + "/gone"));
  // The body of a failed reply is logged line by line: "a\nb" gives two entries.
  EXPECT_TRUE(log.Contains("a"));
  EXPECT_TRUE(log.Contains("b"));

  // A 407 without an authenticator is an ordinary failure.
  ASSERT_TRUE(m_spWarehouse->SetKnobs({{"replies", {{"/auth", {{"status", 407}, {"body", "no"}}}}}}));
  EXPECT_FALSE(objConnection.MakeRequestForString(CHttpConnection::METHOD_GET, strServer, "/auth", "",
                                                  kReplyLimitDownloadLocations, &strResponse));
}

// Raises and lowers the count once and expects it back where it began. The count belongs to the
// whole process, so the test compares with nStart and does not assume zero.
TEST(LibCurlTest, UseCountRefusesToGoBelowZero) {
  LogCapture log;
  const int nStart = CLibCurl::GetUseCountForTesting();
  ASSERT_TRUE(CLibCurl::IncUseCount());
  EXPECT_EQ(nStart + 1, CLibCurl::GetUseCountForTesting());
  ASSERT_TRUE(CLibCurl::DecUseCount());
  // One DecUseCount too many is tried only at zero. With a higher start it would succeed and take
  // away a use that belongs to someone else.
  if (nStart == 0) {
    EXPECT_FALSE(CLibCurl::DecUseCount());
    EXPECT_TRUE(log.ContainsSubstring("s_nRefCount > 0"));
  }
  EXPECT_EQ(nStart, CLibCurl::GetUseCountForTesting());
}

}  // namespace
