// The layers only saves keep outlive a passing absence of the saves, through the librarian
// service program as a user's game meets it: install 1.0 (Bin, Data, Extra), save a game
// that keeps Extra, update to 2.0 (which drops Extra, so 1.0 stays only for the save). The
// saves folder moved away or emptied for a start, across the end of a run, or while the
// update runs deletes nothing: the layer is marked in the grace ledger beside product.xml
// and stays, and the save plays once back. Only once the grace has run out (shortened here
// by the service's setting) does the layer go. A save whose document the reader cannot take
// as that save's (another save's document at its name, a playable skipped) is a save that
// cannot be read: every layer stays.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/content_files/product_xml_parser.h"
#include "core/model/named_layer.h"
#include "core/model/product.h"
#include "core/model/release.h"
#include "core/product_folder/save_layer_grace_ledger.h"
#include "tests/apps/content_librarian/librarian_service_fixture.h"

namespace fs = std::filesystem;
using velmora_test::ServiceProcess;

namespace {

constexpr const char* kLedger = "saves-gone.xml";

class SaveGraceTest : public velmora_test::LibrarianServiceTest {
 protected:
  // The service's setting of the grace, in seconds.
  static std::string Grace(int nSeconds) { return "VELMORA_SAVE_LAYERS_GRACE_SECONDS=" + std::to_string(nSeconds); }
  std::string LayerHash(const std::string& strVersion, const std::string& strLayer) const {
    for (const Json& layer : m_built.at(strVersion)["layers"])
      if (layer["name"] == strLayer) return layer["hash"];
    ADD_FAILURE() << "no layer " << strLayer << " in " << strVersion;
    return {};
  }
  // The layer names product.xml gives the release; empty when it names no such release.
  std::set<std::string> RecordedLayers(const std::string& strVersion) const {
    std::set<std::string> setLayers;
    CProductPtr spProduct = CProduct::Create();
    EXPECT_TRUE(CProductXMLParser::ParseProductFile(CBWString((ProductDir() / "product.xml").string()), spProduct));
    if (const CReleasePtr spRelease = spProduct->GetRelease(CVLVersion(strVersion.c_str())))
      for (const CNamedLayerPtr& spLayer : spRelease->GetLayers()) setLayers.insert(spLayer->GetName().c_str());
    return setLayers;
  }
  // The marks of the grace ledger; none where there is none.
  CSaveLayerGraceLedger::Marks Marks() const {
    CSaveLayerGraceLedger objLedger;
    if (fs::exists(ProductDir() / kLedger)) {
      EXPECT_TRUE(CSaveLayerGraceLedger::Read(velmora_test::ReadFile(ProductDir() / kLedger), objLedger))
          << velmora_test::ReadFile(ProductDir() / kLedger);
    }
    return objLedger.GetMarks();
  }
  // When 1.0's Extra was first found unneeded; -1 when it has no mark.
  int64_t ExtraMark() const {
    const CSaveLayerGraceLedger::Marks mapMarks = Marks();
    const auto it = mapMarks.find({"1.0", CBWString(LayerHash("1.0", "Extra").c_str())});
    return it == mapMarks.end() ? -1 : it->second;
  }
  // Every file of 1.0's Extra is in its folder, byte for byte.
  void ExpectExtraWhole() const {
    ASSERT_TRUE(fs::is_directory(LayerDir("1.0", "Extra")));
    EXPECT_EQ(std::string(500, 'x'), velmora_test::ReadFile(LayerDir("1.0", "Extra") / "more.txt"));
  }
  void ExpectPlays(ServiceProcess& rService, const std::string& strSave, const char* szWhen) {
    const CChangePlanStatus objStatus = PlayByHash(rService, strSave);
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, objStatus.GetState())
        << szWhen << ": blocked for reason " << static_cast<int>(objStatus.GetBlockedReason()) << "\n"
        << rService.Log();
  }
  // 1.0 installed anew and a save of it keeping the layers named; with bUpdate the product
  // then updated to 2.0. The service has ended; the save's playable hash, empty when a step
  // failed.
  std::string SavedThenUpdated(const std::vector<std::string>& vecKept, bool bUpdate,
                               const std::vector<std::string>& vecSettings = {}) {
    fs::remove_all(ProductDir());
    Install("1.0");
    std::unique_ptr<ServiceProcess> spService = Start(vecSettings);
    std::string strSave = AddSave(*spService, "1.0", vecKept, "position=7\n");
    if (bUpdate && Run(*spService, Kind::kInstall, "2.0", CHANGE_STATE_FINISHED) != CHANGE_STATE_FINISHED) {
      ADD_FAILURE() << "the update to 2.0 did not finish\n" << spService->Log();
      strSave.clear();
    }
    Stop(*spService);
    return strSave;
  }
  // A start of the service, with its look at the product, and its end.
  void StartAndStop(const std::vector<std::string>& vecSettings = {}) {
    std::unique_ptr<ServiceProcess> spService = Start(vecSettings);
    Stop(*spService);
  }
  fs::path Saves() const { return ProductDir() / ".savelayers"; }
};

// The saves folder away for a moment, in each form a user meets: moved to another folder or
// replaced by an empty one for one start, moved away across the end of a status run, or an
// empty folder while the update to 2.0 itself runs, also with the save's document beside
// product.xml damaged then (what it keeps is then not known). Nothing the save keeps is
// deleted: 1.0 keeps Extra, marked in the ledger. Put back, the look that finds the save again drops the
// mark, and the save plays, after a restart and an update to 3.0 too.
TEST_F(SaveGraceTest, TheSavesFolderAwayForAMomentDeletesNothingASaveKeeps) {
  enum class Away { kMovedForAStart, kEmptiedForAStart, kMovedAcrossARunsEnd, kEmptiedDuringTheUpdate };
  const struct Case {
    const char* szWhat;
    Away eAway;
    bool bDocumentDamaged;
  } kCases[] = {
      {"moved away for one start", Away::kMovedForAStart, false},
      {"replaced by an empty folder for one start", Away::kEmptiedForAStart, false},
      {"moved away across the end of a status run", Away::kMovedAcrossARunsEnd, false},
      {"an empty folder while the update runs", Away::kEmptiedDuringTheUpdate, false},
      {"an empty folder while the update runs, the save's document damaged", Away::kEmptiedDuringTheUpdate, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    const std::string strSave = SavedThenUpdated({"Extra"}, c.eAway != Away::kEmptiedDuringTheUpdate);
    ASSERT_EQ(64u, strSave.size());
    const fs::path away = root() / "away";
    fs::remove_all(away);
    const fs::path document = ProductDir() / ("save-playable-" + strSave + ".xml");
    const std::string strDocument = velmora_test::ReadFile(document);
    auto fnAway = [&](bool bEmptyInItsPlace) {
      fs::rename(Saves(), away);
      if (bEmptyInItsPlace) fs::create_directory(Saves());
      if (c.bDocumentDamaged) std::ofstream(document, std::ios::trunc) << "<product name=";
    };
    auto fnBack = [&] {
      fs::remove_all(Saves());
      fs::rename(away, Saves());
      if (c.bDocumentDamaged) std::ofstream(document, std::ios::trunc) << strDocument;
    };
    std::unique_ptr<ServiceProcess> spService;
    switch (c.eAway) {
      case Away::kMovedForAStart:
      case Away::kEmptiedForAStart:
        fnAway(c.eAway == Away::kEmptiedForAStart);
        StartAndStop();
        break;
      case Away::kMovedAcrossARunsEnd:
        spService = Start();
        fnAway(false);
        ASSERT_EQ(CHANGE_STATE_FINISHED, Ask(*spService, Kind::kStatus, "2.0").GetState()) << spService->Log();
        break;
      case Away::kEmptiedDuringTheUpdate:
        fnAway(true);
        spService = Start();
        ASSERT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, "2.0", CHANGE_STATE_FINISHED))
            << spService->Log();
        ExpectInstalled("2.0");
        break;
    }
    // No save is there, and yet nothing it keeps has gone: the ledger says since when. Where
    // its record could not be read, every layer of 1.0 stays with it.
    const std::set<std::string> setKept =
        c.bDocumentDamaged ? std::set<std::string>{"Bin", "Data", "Extra"} : std::set<std::string>{"Extra"};
    EXPECT_EQ(setKept, RecordedLayers("1.0")) << velmora_test::ReadFile(ProductDir() / "product.xml");
    ExpectExtraWhole();
    EXPECT_LT(0, ExtraMark()) << "no mark of 1.0's Extra in the ledger";
    EXPECT_EQ(std::vector<std::string>(), Leftovers({".savelayers", kLedger, "save-playable-" + strSave + ".xml"}));

    fnBack();
    if (spService) ExpectPlays(*spService, strSave, "put back in the same run");
    if (!spService) spService = Start();
    ExpectPlays(*spService, strSave, "put back");
    Stop(*spService);
    EXPECT_EQ(-1, ExtraMark()) << "the look that found the save again left its mark";
    spService = Start();
    ExpectPlays(*spService, strSave, "after a restart");
    ASSERT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, "3.0", CHANGE_STATE_FINISHED)) << spService->Log();
    ExpectPlays(*spService, strSave, "after the update to 3.0");
    Stop(*spService);
    EXPECT_EQ(setKept, RecordedLayers("1.0"));
    ExpectExtraWhole();
    // The layers kept for a record that could not be read have the grace of their own.
    if (!c.bDocumentDamaged) {
      EXPECT_FALSE(fs::exists(ProductDir() / kLedger)) << velmora_test::ReadFile(ProductDir() / kLedger);
    }
  }
}

// A save deleted for good: its layer is marked at the first look and stays through a
// restart; once the clock has passed the mark by the grace (shortened to two seconds), the
// next look drops 1.0 from product.xml and deletes Extra. The save put back after that has
// lost the layer it kept: its play ends in ERROR, the log naming the layer.
TEST_F(SaveGraceTest, OnceTheGraceHasRunOutTheLayersGo) {
  constexpr int kGraceSeconds = 2;
  const std::string strSave = SavedThenUpdated({"Extra"}, true);
  ASSERT_EQ(64u, strSave.size());
  const fs::path away = root() / "deleted";
  fs::rename(SaveDir(strSave), away);

  StartAndStop({Grace(kGraceSeconds)});
  const int64_t nMark = ExtraMark();
  ASSERT_LT(0, nMark) << "no mark of 1.0's Extra in the ledger";
  ExpectExtraWhole();
  EXPECT_EQ(std::set<std::string>{"Extra"}, RecordedLayers("1.0"));

  // The mark is the wall clock's: wait until the clock has passed it by the grace.
  auto fnNow = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  ASSERT_TRUE(velmora_test::PollUntil(std::chrono::seconds(30), [&] { return fnNow() > nMark + kGraceSeconds; }));
  StartAndStop({Grace(kGraceSeconds)});
  EXPECT_EQ(std::set<std::string>(), RecordedLayers("1.0")) << velmora_test::ReadFile(ProductDir() / "product.xml");
  EXPECT_FALSE(fs::exists(LayerDir("1.0", "Extra")));
  EXPECT_FALSE(fs::exists(ProductDir() / kLedger)) << velmora_test::ReadFile(ProductDir() / kLedger);

  fs::rename(away, SaveDir(strSave));
  std::unique_ptr<ServiceProcess> spService = Start({Grace(kGraceSeconds)});
  const CChangePlanStatus objPlay = PlayByHash(*spService, strSave);
  EXPECT_EQ(CHANGE_STATE_ERROR, objPlay.GetState()) << spService->Log();
  EXPECT_NE(std::string::npos, spService->Log().find("'Extra'")) << spService->Log();
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Run(*spService, Kind::kPlay, "2.0", CHANGE_STATE_IN_PROGRESS))
      << spService->Log();
  Stop(*spService);
}

// A save whose document the reader cannot take as that save's, for one start: another save's
// document at its name (that other save would be read twice, and this one count as gone), a
// playable naming a kept layer its release lacks, or a document of a release no longer there
// whose kept layer has other content under its name in the release standing in. It is a save
// that cannot be read: every layer of 1.0 stays, also with no grace at all. Put right, the
// save plays.
TEST_F(SaveGraceTest, ASaveTheReaderCannotTakeKeepsEveryLayer) {
  enum class Fault { kOthersDocument, kUnknownKeptLayer, kStandInOfOtherContent };
  const struct Case {
    const char* szWhat;
    Fault eFault;
  } kCases[] = {{"another save's document at its name", Fault::kOthersDocument},
                {"a kept layer its release lacks", Fault::kUnknownKeptLayer},
                {"a release gone, its kept layer other content in the one standing in", Fault::kStandInOfOtherContent}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    // With no grace, only the save read keeps the layers.
    fs::remove_all(ProductDir());
    Install("1.0");
    std::unique_ptr<ServiceProcess> spService = Start({Grace(0)});
    const std::string strExtra = AddSave(*spService, "1.0", {"Extra"}, "keeps Extra\n");
    const std::string strData = AddSave(*spService, "1.0", {"Data"}, "keeps Data\n");
    ASSERT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, "2.0", CHANGE_STATE_FINISHED)) << spService->Log();
    Stop(*spService);
    ASSERT_EQ((std::set<std::string>{"Data", "Extra"}), RecordedLayers("1.0"));

    const std::string& strDamaged = c.eFault == Fault::kStandInOfOtherContent ? strData : strExtra;
    const fs::path document = SaveDir(strDamaged) / "product_save.xml";
    const std::string strWhole = velmora_test::ReadFile(document);
    std::string strText = strWhole;
    auto fnReplace = [&](const std::string& strOld, const std::string& strNew) {
      const size_t nAt = strText.find(strOld);
      ASSERT_NE(std::string::npos, nAt) << strOld << " in\n" << strText;
      strText.replace(nAt, strOld.size(), strNew);
    };
    switch (c.eFault) {
      case Fault::kOthersDocument:
        strText = velmora_test::ReadFile(SaveDir(strData) / "product_save.xml");
        break;
      case Fault::kUnknownKeptLayer:
        fnReplace("<layer name=\"Extra\"/>", "<layer name=\"Gone\"/>");
        break;
      case Fault::kStandInOfOtherContent:
        // Its release no longer there: 2.0, the newest, stands in, and its Data is other content.
        fnReplace("<release version=\"1.0\">", "<release version=\"0.9\">");
        break;
    }
    ASSERT_FALSE(HasFatalFailure());
    std::ofstream(document, std::ios::trunc) << strText;

    StartAndStop({Grace(0)});
    EXPECT_EQ((std::set<std::string>{"Data", "Extra"}), RecordedLayers("1.0"))
        << velmora_test::ReadFile(ProductDir() / "product.xml");
    for (const char* szLayer : {"Data", "Extra"}) EXPECT_TRUE(fs::is_directory(LayerDir("1.0", szLayer))) << szLayer;

    std::ofstream(document, std::ios::trunc) << strWhole;
    spService = Start({Grace(0)});
    ExpectPlays(*spService, strExtra, "the save keeping Extra, put right");
    ExpectPlays(*spService, strData, "the save keeping Data, put right");
    Stop(*spService);
  }
}

// A ledger that cannot be written (a folder at its name) keeps every layer only saves keep on
// that look, even with no grace, and the log says why; once it can be, the layer goes.
TEST_F(SaveGraceTest, WhereTheLedgerCannotBeWrittenNothingGoes) {
  const std::string strSave = SavedThenUpdated({"Extra"}, true);
  ASSERT_EQ(64u, strSave.size());
  fs::remove_all(SaveDir(strSave));
  fs::create_directories(ProductDir() / kLedger / "a user's");

  std::unique_ptr<ServiceProcess> spService = Start({Grace(0)});
  Stop(*spService);
  EXPECT_EQ(std::set<std::string>{"Extra"}, RecordedLayers("1.0"));
  ExpectExtraWhole();
  EXPECT_NE(std::string::npos, spService->Log().find("grace ledger could not be written")) << spService->Log();

  fs::remove_all(ProductDir() / kLedger);
  StartAndStop({Grace(0)});
  EXPECT_EQ(std::set<std::string>(), RecordedLayers("1.0"));
  EXPECT_FALSE(fs::exists(LayerDir("1.0", "Extra")));
}

// A grace setting that is no number of seconds is refused at the start, the log saying so,
// and the two weeks hold: the layer of a save deleted stays.
TEST_F(SaveGraceTest, AMalformedGraceSettingKeepsTheTwoWeeks) {
  const std::string strSave = SavedThenUpdated({"Extra"}, true);
  ASSERT_EQ(64u, strSave.size());
  fs::remove_all(SaveDir(strSave));
  for (const char* szValue : {"", "soon", "-1", "2.5", " 5", "1e3", "99999999999999999999"}) {
    SCOPED_TRACE(std::string("'") + szValue + "'");
    std::unique_ptr<ServiceProcess> spService = Start({std::string("VELMORA_SAVE_LAYERS_GRACE_SECONDS=") + szValue});
    Stop(*spService);
    EXPECT_NE(std::string::npos,
              spService->Log().find(std::string("Ignoring VELMORA_SAVE_LAYERS_GRACE_SECONDS='") + szValue + "'"))
        << spService->Log();
    EXPECT_EQ(std::set<std::string>{"Extra"}, RecordedLayers("1.0"));
    ExpectExtraWhole();
  }
}

}  // namespace
