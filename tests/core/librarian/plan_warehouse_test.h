// The fixture of the plan tests that run end to end: an engine in the test process, the
// tests' own warehouse on loopback whose CA the engine trusts, and a temporary content
// folder; each test class names the plans it registers.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/logging/log_source.h"
#include "core/librarian/change_petition.h"
#include "core/velmora_lib.h"
#include "tests/support/engine_in_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_warehouse.h"

namespace velmora_test {

inline constexpr char kPlanTestProduct[] = "Sky Game";

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes that do not compress, the same for the same seed.
inline std::string Noise(std::mt19937& rng, size_t nSize) {
  std::string str(nSize, '\0');
  for (char& c : str) c = static_cast<char>(rng());
  return str;
}

class PlanWarehouseTest : public TempDirTest {
 protected:
  using Json = nlohmann::json;
  // A plan type with the call that registers its maker.
  using PlanMaker = std::pair<ChangePlanType, void (*)()>;

  explicit PlanWarehouseTest(std::vector<PlanMaker> vecPlans) : m_vecPlans(std::move(vecPlans)) {}

  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* sz :
         {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
      unsetenv(sz);
    ASSERT_TRUE(CVelmoraLib::InitLibrary());
    m_spWarehouse = std::make_unique<TestWarehouse>(root() / "tw");
    ASSERT_TRUE(m_spWarehouse->Start());
    const std::filesystem::path caRoot = userAppSupport() / "Brackwater Software";
    std::filesystem::create_directories(caRoot);
    std::filesystem::copy_file(m_spWarehouse->CAFile(), caRoot / "ca-cert.pem");
    std::filesystem::create_directories(content());
    for (const PlanMaker& plan : m_vecPlans) plan.second();
    m_objConnect = CCWConnectData(CBWString("127.0.0.1"), m_spWarehouse->WarehousePort(), CProxyCredentials());
  }
  void TearDown() override {
    // A failing test shows what the plans logged at WARN and above.
    if (HasFailure())
      for (const CapturedLine& line : m_log.Lines())
        if (line.level <= LVL_WARN)
          fprintf(stderr, "LOG %s %d %s\n", line.source.c_str(), line.level, line.message.c_str());
    for (const PlanMaker& plan : m_vecPlans) CChangePlanMakers::SetMaker(plan.first, nullptr);
    m_spWarehouse.reset();
    TempDirTest::TearDown();
  }

  std::filesystem::path content() const { return root() / "content"; }
  std::filesystem::path ProductDir() const { return content() / kPlanTestProduct; }
  static CCWProductRef Release(const char* szVersion) {
    return CCWProductRef::CreateForRelease(kPlanTestProduct, CVLVersion(szVersion));
  }

  static const Json& Layer(const Json& built, const std::string& strName) {
    for (const Json& layer : built["layers"])
      if (layer["name"] == strName) return layer;
    static const Json none;
    return none;
  }

  // The folder a built layer is installed in.
  std::filesystem::path LayerDir(const Json& layer) const {
    return ProductDir() / layer["hash"].get<std::string>().substr(0, 32);
  }
  static size_t ChunkCount(const Json& built) {
    size_t n = 0;
    for (const Json& layer : built["layers"]) n += layer["chunks"].size();
    return n;
  }

  // A layer's new folder is being built, or was left, in the product folder.
  bool HasStagingFolder() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(ProductDir(), ec))
      if (entry.path().filename().string().find("-new") != std::string::npos) return true;
    return false;
  }

  // A plan whose petition nFailed answers ERROR has let go of everything: nothing it built
  // is left, the product file is as it was, a game of 1.0 plays at once, and the failed
  // petition still answers ERROR. Both petitions are forgotten afterwards.
  void ExpectLetGoAfterFailure(EngineHost& host, int nFailed, const std::string& strProductFile) {
    CChangePlanStatus objStatus;
    ASSERT_TRUE(host.WaitForState(nFailed, CHANGE_STATE_ERROR, std::chrono::seconds(60), &objStatus))
        << "state " << objStatus.GetState();
    EXPECT_FALSE(HasStagingFolder());
    int nPlay = -1;
    ASSERT_TRUE(host.Client().PetitionPlayCWProductRef(&nPlay, Release("1.0"), m_objConnect));
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, host.WaitForAnswer(nPlay));
    EXPECT_EQ(strProductFile, ReadAll(ProductDir() / "product.xml"));
    ASSERT_TRUE(host.Client().RequestPetitionStatus(nFailed, &objStatus));
    EXPECT_EQ(CHANGE_STATE_ERROR, objStatus.GetState());
    for (int nToken : {nFailed, nPlay}) host.Client().RequestPetitionForget(nToken);
  }

  // Requests to the chunk server for the archive of the chunk.
  size_t CountChunkRequests(const std::string& strHash) const {
    size_t n = 0;
    for (const Json& r : m_spWarehouse->Requests())
      if (r["server"] == "chunks" && r["path"].get<std::string>().find(strHash) != std::string::npos) ++n;
    return n;
  }

  // Requests to the chunk server, or to the warehouse whose path starts with strPrefix.
  size_t CountRequests(const std::string& strServer, const std::string& strPrefix = "") const {
    size_t n = 0;
    for (const Json& r : m_spWarehouse->Requests())
      if (r["server"] == strServer && r["path"].get<std::string>().rfind(strPrefix, 0) == 0) ++n;
    return n;
  }

  std::unique_ptr<TestWarehouse> m_spWarehouse;
  CCWConnectData m_objConnect;
  LogCapture m_log;

 private:
  std::vector<PlanMaker> m_vecPlans;
};

}  // namespace velmora_test
