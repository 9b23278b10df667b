// Saves into the user's saves folder of a product, made by the save operation with a test
// module in process: the folder of each save, auto-save trimming once the new save is
// whole, and failures that leave the saves already there as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/content_files/pocket_desc_xml_parser.h"
#include "core/model/layer.h"
#include "core/model/playable.h"
#include "core/model/playable_ref.h"
#include "core/model/product.h"
#include "core/pocket/pocket.h"
#include "core/pocket/pocket_oper_save.h"
#include "tests/core/pocket/pocket_test_support.h"
#include "tests/support/log_capture.h"

namespace fs = std::filesystem;
using velmora_test::LogCapture;

namespace {

std::string ReadText(const fs::path& path) {
  std::ifstream stream(path);
  return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

class PocketSaveUserDirTest : public velmora_test::InstalledGameTest {
 protected:
  void SetUp() override {
    m_spQueue = CVelmoraOperationQueue::Create();
    CProduct::ms_eSavesLocation = CProduct::SAVES_IN_USER_DIR;
  }
  void TearDown() override {
    CProduct::ms_eSavesLocation = CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY;
    std::lock_guard<std::recursive_mutex> lock(CProduct::ms_mutexUserSaveDirectories);
    CProduct::ms_mapUserSaveDirectories.clear();
  }

  // A started server of a freshly installed product.
  CPocketPtr StartPocket() {
    Install("test_module_v2");
    CPocketPtr spPocket = CPocket::Create(m_spQueue, MakeDesc(true, false, "srv", 9));
    EXPECT_TRUE(spPocket);
    if (spPocket) {
      EXPECT_TRUE(spPocket->StartServer());
    }
    return spPocket;
  }

  fs::path SavesDir() const {
    CBWString strDir;
    EXPECT_TRUE(CProduct::GetUserSavesDirectory(CBWString(m_strProduct.data(), m_strProduct.size()), strDir));
    return strDir.c_str();
  }

  // One save run to its end as the queue would run it (a failed turn marks it failed); the
  // module writes strText into its file. The final status and the new playable's hash.
  std::pair<int, CBWString> Save(const CPocketPtr& spPocket, PlayableType eType, const std::string& strName,
                                 const std::string& strText, int nSaveID = 1, int nMaxAutoSaves = 0) {
    m_spModule->Configure("save_text=" + strText);
    CPocketOperSave* pOperation = CPocketOperSave::Create(spPocket, eType, CBWString(strName.data(), strName.size()),
                                                          "about it", nSaveID, nMaxAutoSaves);
    EXPECT_NE(nullptr, pOperation);
    if (pOperation == nullptr) return {-1, CBWString()};
    for (int nTurn = 0; nTurn < 1000 && pOperation->GetStatus() == CVelmoraOperation::OPER_STATUS_RUNNING; ++nTurn) {
      if (!pOperation->Perform()) pOperation->MarkFailed();
    }
    EXPECT_TRUE(pOperation->GetNewPlayablePath().empty());
    m_strLastTempDir = pOperation->GetTempSaveLayer().c_str();
    const std::pair<int, CBWString> result(pOperation->GetStatus(), pOperation->GetNewPlayableHash());
    pOperation->Release();
    return result;
  }

  // Moves a save's create time into the past, as if it had been made then.
  static void SetCreateTime(const fs::path& pathSaveDir, const std::string& strTime) {
    const fs::path pathDoc = pathSaveDir / "save_playable.xml";
    const std::string strDoc = ReadText(pathDoc);
    const std::string strNew =
        std::regex_replace(strDoc, std::regex("create-time=\"[^\"]*\""), "create-time=\"" + strTime + "\"");
    ASSERT_NE(strDoc, strNew);
    std::ofstream(pathDoc, std::ios::trunc) << strNew;
  }

  // The product as a new reader finds it, with its saves.
  CProductPtr LoadWithSaves() const {
    CProductPtr spProduct = CProduct::CreateFromFile(CBWString((m_pathProduct / "product.xml").string()));
    EXPECT_TRUE(spProduct);
    if (spProduct) {
      EXPECT_TRUE(spProduct->LoadProduct(CProduct::LOAD_MODS | CProduct::LOAD_SAVES));
    }
    return spProduct;
  }
  // The saves and auto-saves of a loaded product.
  static PlayableVec Saves(const CProductPtr& spProduct) {
    PlayableVec vecPlayables;
    spProduct->GetAllPlayables(vecPlayables);
    PlayableVec vecSaves;
    for (const CPlayablePtr& sp : vecPlayables)
      if (sp->GetType() == PLAYABLE_TYPE_SAVE || sp->GetType() == PLAYABLE_TYPE_AUTO_SAVE) vecSaves.push_back(sp);
    return vecSaves;
  }
  // The save folders (those with a document) and what the module wrote into each.
  std::map<std::string, std::string> SaveFolders() const {
    std::map<std::string, std::string> mapFolders;
    for (const auto& entry : fs::directory_iterator(SavesDir())) {
      if (fs::exists(entry.path() / "save_playable.xml"))
        mapFolders[entry.path().filename().string()] = ReadText(entry.path() / "game.sav");
    }
    return mapFolders;
  }

  CVelmoraOperationQueuePtr m_spQueue;
  fs::path m_strLastTempDir;
};

// Each save lands whole in a folder named after it and reads back as a save of the product,
// linked to the playable it was made from; a second save of that name is numbered.
TEST_F(PocketSaveUserDirTest, SaveFolderLayoutAndReadBack) {
  const CPocketPtr spPocket = StartPocket();
  ASSERT_TRUE(spPocket);
  const auto [nStatus, strHash] = Save(spPocket, PLAYABLE_TYPE_SAVE, "Level 1", "first", 7);
  ASSERT_EQ(CVelmoraOperation::OPER_STATUS_FINISHED, nStatus);
  EXPECT_EQ(1u, m_spModule->Count("VX2_NotifySaveFinished id=7 result=0"));
  const fs::path pathSave = SavesDir() / "Level 1";
  EXPECT_EQ("first", ReadText(pathSave / "game.sav"));
  EXPECT_TRUE(fs::is_regular_file(pathSave / "chunks.xml"));
  EXPECT_TRUE(fs::is_regular_file(pathSave / "save_playable.xml"));
  EXPECT_TRUE(fs::is_empty(SavesDir() / ".tempsavelayers"));
  EXPECT_FALSE(fs::exists(m_pathProduct / ".savelayers"));

  const auto [nSecond, strSecondHash] = Save(spPocket, PLAYABLE_TYPE_SAVE, "Level 1~old", "second", 8);
  ASSERT_EQ(CVelmoraOperation::OPER_STATUS_FINISHED, nSecond);
  EXPECT_EQ("second", ReadText(SavesDir() / "Level 1 (1)" / "game.sav"));
  EXPECT_EQ("first", ReadText(pathSave / "game.sav"));

  EXPECT_EQ(64u, strHash.size());
  EXPECT_EQ(64u, strSecondHash.size());
  EXPECT_NE(strHash, strSecondHash);

  const CProductPtr spProduct = LoadWithSaves();
  ASSERT_TRUE(spProduct);
  const PlayableVec vecSaves = Saves(spProduct);
  ASSERT_EQ(2u, vecSaves.size());
  const CPlayablePtr spSave =
      vecSaves[0]->GetLocalizedNames().at("en") == CBWString("Level 1") ? vecSaves[0] : vecSaves[1];
  ASSERT_TRUE(spSave);
  EXPECT_EQ(PLAYABLE_TYPE_SAVE, spSave->GetType());
  // A standard playable ran: the save's own name is a new UUID, its shown name the save's.
  EXPECT_EQ(36u, spSave->GetName().size());
  EXPECT_EQ(CBWString("Level 1"), spSave->GetLocalizedNames().at("en"));
  EXPECT_EQ(CBWString("saved"), spSave->GetParameters());
  ASSERT_TRUE(spSave->GetSavedFromPlayable());
  EXPECT_EQ(CBWString("main"), spSave->GetSavedFromPlayable()->GetName());
  // Its own layer over the running layers the module kept.
  ASSERT_EQ(3u, spSave->GetLayers().size());
  EXPECT_EQ(CBWString(std::string(64, 'b')), spSave->GetLayers()[1]->GetHash());
  EXPECT_EQ(CBWString(std::string(64, 'd')), spSave->GetLayers()[2]->GetHash());
  EXPECT_EQ(CBWString("Level 1~old"),
            (spSave == vecSaves[0] ? vecSaves[1] : vecSaves[0])->GetLocalizedNames().at("en"));
}

// Auto-saves beyond the limit go, oldest first, only after the new one is written; a limit
// below 1 and plain saves remove nothing.
TEST_F(PocketSaveUserDirTest, AutoSaveTrimming) {
  const struct {
    PlayableType eType;
    int nMax;
    std::set<std::string> setLeft;
  } arrCases[] = {
      {PLAYABLE_TYPE_AUTO_SAVE, 2, {"Auto (1)", "Auto (2)"}},
      {PLAYABLE_TYPE_AUTO_SAVE, 1, {"Auto (2)"}},
      {PLAYABLE_TYPE_AUTO_SAVE, 0, {"Auto", "Auto (1)", "Auto (2)"}},
      {PLAYABLE_TYPE_SAVE, 1, {"Auto", "Auto (1)", "Auto (2)"}},
  };
  for (const auto& c : arrCases) {
    SCOPED_TRACE(std::to_string(c.eType) + " max " + std::to_string(c.nMax));
    const CPocketPtr spPocket = StartPocket();
    ASSERT_TRUE(spPocket);
    ASSERT_EQ(CVelmoraOperation::OPER_STATUS_FINISHED, Save(spPocket, PLAYABLE_TYPE_AUTO_SAVE, "Auto", "ten").first);
    ASSERT_EQ(CVelmoraOperation::OPER_STATUS_FINISHED, Save(spPocket, PLAYABLE_TYPE_AUTO_SAVE, "Auto", "eleven").first);
    SetCreateTime(SavesDir() / "Auto", "20250101T100000");
    SetCreateTime(SavesDir() / "Auto (1)", "20250101T110000");
    LogCapture log;
    const auto [nStatus, strHash] = Save(spPocket, c.eType, "Auto", "twelve", 3, c.nMax);
    ASSERT_EQ(CVelmoraOperation::OPER_STATUS_FINISHED, nStatus);
    EXPECT_EQ(1u, m_spModule->Count("VX2_NotifySaveFinished id=3 result=0"));
    std::set<std::string> setLeft;
    for (const auto& [strFolder, strText] : SaveFolders()) setLeft.insert(strFolder);
    EXPECT_EQ(c.setLeft, setLeft);
    // A removed save is gone whole, not left as a folder without its files.
    EXPECT_EQ(c.setLeft.size() + 1,
              static_cast<size_t>(std::distance(fs::directory_iterator(SavesDir()), fs::directory_iterator())));
    EXPECT_EQ(64u, strHash.size());
    const CProductPtr spProduct = LoadWithSaves();
    ASSERT_TRUE(spProduct);
    EXPECT_EQ(c.setLeft.size(), Saves(spProduct).size());
    if (c.eType == PLAYABLE_TYPE_AUTO_SAVE && c.nMax > 0) {
      EXPECT_TRUE(log.Contains("Auto-save playables to remove: " + std::to_string(3 - c.nMax)));
    }
  }
}

// While the oldest auto-save itself runs it is kept (with a warning) though it is beyond
// the limit; the new auto-save takes its name and its link to the playable it came from.
TEST_F(PocketSaveUserDirTest, TheRunningAutoSaveIsNeverTrimmed) {
  const CPocketPtr spMain = StartPocket();
  ASSERT_TRUE(spMain);
  ASSERT_EQ(CVelmoraOperation::OPER_STATUS_FINISHED, Save(spMain, PLAYABLE_TYPE_AUTO_SAVE, "Auto", "ten").first);
  ASSERT_EQ(CVelmoraOperation::OPER_STATUS_FINISHED, Save(spMain, PLAYABLE_TYPE_AUTO_SAVE, "Auto", "eleven").first);
  SetCreateTime(SavesDir() / "Auto", "20250101T100000");
  SetCreateTime(SavesDir() / "Auto (1)", "20250101T110000");

  // A pocket running the 10:00 auto-save.
  CPlayablePtr spOldest;
  for (const CPlayablePtr& sp : Saves(LoadWithSaves()))
    if (fs::path(sp->GetSaveLayer()->GetLayerDir().c_str()).filename() == "Auto") spOldest = sp;
  ASSERT_TRUE(spOldest);
  CPocketDescPtr spDesc = MakeDesc(true, false, "srv", 9);
  CPocketDescPtr spSaveDesc = CPocketDesc::Create();
  ASSERT_TRUE(spSaveDesc->SetRelease("", spDesc->GetProduct(), "1.0"));
  ASSERT_TRUE(spSaveDesc->SetPlayableRef(spOldest->GetOwner(), PLAYABLE_TYPE_AUTO_SAVE, spOldest->GetName(),
                                         spOldest->GetVersion().ToString()));
  spSaveDesc->SetOptions("en", "srv", 9);
  ASSERT_TRUE(spSaveDesc->InitServerDesc());
  const CPocketPtr spPocket = CPocket::Create(m_spQueue, spSaveDesc);
  ASSERT_TRUE(spPocket);
  ASSERT_TRUE(spPocket->StartServer());

  LogCapture log;
  ASSERT_EQ(CVelmoraOperation::OPER_STATUS_FINISHED,
            Save(spPocket, PLAYABLE_TYPE_AUTO_SAVE, "Auto", "twelve", 6, 2).first);
  EXPECT_EQ((std::map<std::string, std::string>{{"Auto", "ten"}, {"Auto (1)", "eleven"}, {"Auto (2)", "twelve"}}),
            SaveFolders());
  size_t nWarnings = 0;
  for (const auto& line : log.Lines())
    if (line.message == "Not deleting auto save that is current playable.") ++nWarnings;
  EXPECT_EQ(1u, nWarnings);
  EXPECT_TRUE(log.Contains("Auto-save playables to remove: 0"));

  CPlayablePtr spNew;
  for (const CPlayablePtr& sp : Saves(LoadWithSaves()))
    if (fs::path(sp->GetSaveLayer()->GetLayerDir().c_str()).filename() == "Auto (2)") spNew = sp;
  ASSERT_TRUE(spNew);
  EXPECT_EQ(spOldest->GetName(), spNew->GetName());
  ASSERT_TRUE(spNew->GetSavedFromPlayable());
  EXPECT_EQ(CBWString("main"), spNew->GetSavedFromPlayable()->GetName());
}

// With a template description and a target set, every save also writes a pocket
// description that starts the new save.
TEST_F(PocketSaveUserDirTest, APocketDescriptionForTheNewSave) {
  const CPocketPtr spPocket = StartPocket();
  ASSERT_TRUE(spPocket);
  const fs::path pathVPD = Outside() / (m_strProduct + ".vpd");
  fs::create_directories(Outside());
  CPocketOperSave::ms_strVPDSaveName = CBWString(pathVPD.string());
  CPocketOperSave::ms_spPocketDesc = MakeDesc(true, true, "srv", 9);
  const auto [nStatus, strHash] = Save(spPocket, PLAYABLE_TYPE_SAVE, "Level", "x");
  CPocketOperSave::ms_strVPDSaveName = CBWString();
  CPocketOperSave::ms_spPocketDesc.reset();
  ASSERT_EQ(CVelmoraOperation::OPER_STATUS_FINISHED, nStatus);

  CPocketDescPtr spRead = CPocketDesc::Create();
  ASSERT_TRUE(CPocketDescXMLParser::ParseVPDFile(CBWString(pathVPD.string()), spRead.get()));
  EXPECT_EQ(CBWString(m_strProduct.data(), m_strProduct.size()), spRead->GetProduct());
  const auto* pRef = dynamic_cast<const CPlayableRef_Name*>(spRead->GetPlayableRef().get());
  ASSERT_NE(nullptr, pRef);
  EXPECT_EQ(PLAYABLE_TYPE_SAVE, pRef->GetType());
  EXPECT_EQ(36u, pRef->GetName().size());
  EXPECT_TRUE(spRead->GetServerDesc());
  ASSERT_TRUE(spRead->GetClientDesc());
  EXPECT_EQ(CBWString("u1"), spRead->GetClientDesc()->GetUserID());
  EXPECT_EQ(CBWString("en"), spRead->GetLocale());
}

// A save that fails after the module wrote it leaves every save already there whole and
// its own files in the temporary folder; the module hears it failed.
TEST_F(PocketSaveUserDirTest, AFailedSaveLeavesTheExistingSavesIntact) {
  const CPocketPtr spPocket = StartPocket();
  ASSERT_TRUE(spPocket);
  ASSERT_EQ(CVelmoraOperation::OPER_STATUS_FINISHED, Save(spPocket, PLAYABLE_TYPE_AUTO_SAVE, "Auto", "ten").first);
  ASSERT_EQ(CVelmoraOperation::OPER_STATUS_FINISHED, Save(spPocket, PLAYABLE_TYPE_AUTO_SAVE, "Auto", "eleven").first);
  SetCreateTime(SavesDir() / "Auto", "20250101T100000");
  SetCreateTime(SavesDir() / "Auto (1)", "20250101T110000");
  const std::map<std::string, std::string> mapBefore = SaveFolders();
  // Every name the next save could take is in use: it cannot be put in place.
  for (int n = 2; n < CPocketOperSave::MAX_DIR_ATTEMPTS; ++n)
    fs::create_directories(SavesDir() / ("Auto (" + std::to_string(n) + ")"));

  LogCapture log;
  const auto [nStatus, strHash] = Save(spPocket, PLAYABLE_TYPE_AUTO_SAVE, "Auto", "twelve", 4, 1);
  EXPECT_EQ(CVelmoraOperation::OPER_STATUS_FAILED, nStatus);
  EXPECT_EQ(1u, m_spModule->Count("VX2_NotifySaveFinished id=4 result=1"));
  EXPECT_TRUE(log.ContainsSubstring("after 100 attempts"));
  EXPECT_EQ(mapBefore, SaveFolders());
  EXPECT_EQ("twelve", ReadText(m_strLastTempDir / "game.sav"));
  EXPECT_EQ(SavesDir() / ".tempsavelayers", m_strLastTempDir.parent_path());
  const CProductPtr spProduct = LoadWithSaves();
  ASSERT_TRUE(spProduct);
  PlayableVec vecPlayables;
  spProduct->GetAllPlayables(vecPlayables);
  EXPECT_EQ(2, std::count_if(vecPlayables.begin(), vecPlayables.end(),
                             [](const CPlayablePtr& sp) { return sp->GetType() == PLAYABLE_TYPE_AUTO_SAVE; }));
}

// A saves folder that cannot be written to fails the save at once, before the module is
// asked, and the module hears it.
TEST_F(PocketSaveUserDirTest, AnUnwritableSavesFolderFailsAtOnce) {
  const CPocketPtr spPocket = StartPocket();
  ASSERT_TRUE(spPocket);
  {
    std::lock_guard<std::recursive_mutex> lock(CProduct::ms_mutexUserSaveDirectories);
    // sysfs refuses new folders to everyone, root included.
    CProduct::ms_mapUserSaveDirectories[CBWString(m_strProduct.data(), m_strProduct.size())] = "/sys";
  }
  LogCapture log;
  EXPECT_EQ(CVelmoraOperation::OPER_STATUS_FAILED, Save(spPocket, PLAYABLE_TYPE_SAVE, "s", "x", 5).first);
  EXPECT_EQ(1u, m_spModule->Count("VX2_NotifySaveFinished id=5 result=1"));
  EXPECT_EQ(0u, m_spModule->Count("VX2_Save"));
  EXPECT_TRUE(log.ContainsSubstring("fs_create_directories(/sys/.tempsavelayers) failed."));
}

// The folder makers end: at once when the disk refuses for good, after the bound otherwise.
TEST_F(PocketSaveUserDirTest, FolderMakersAreBounded) {
  const struct {
    const char* szBase;
    size_t nAttempts;
  } arrCases[] = {
      {"/sys", 1},     // refused (no permission): no other name would do
      {"/proc", 100},  // each name refused on its own: every attempt made, then no more
  };
  for (const auto& c : arrCases) {
    SCOPED_TRACE(c.szBase);
    for (int nMaker = 0; nMaker < 2; ++nMaker) {
      LogCapture log;
      CBWString strOut;
      const bool bMade = nMaker == 0 ? CPocketOperSave::GenerateRandomSaveLayerDir(CBWString(c.szBase), strOut)
                                     : CPocketOperSave::GenerateSaveLayerDirFromSaveName(CBWString(c.szBase),
                                                                                         CBWString("Level"), strOut);
      EXPECT_FALSE(bMade);
      size_t nFailed = 0;
      for (const auto& line : log.Lines())
        if (line.message.find("Failed to create directory: ") == 0) ++nFailed;
      EXPECT_EQ(c.nAttempts, nFailed);
    }
  }
}

}  // namespace
