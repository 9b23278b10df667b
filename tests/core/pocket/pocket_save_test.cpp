#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/pocket/pocket.h"
#include "core/pocket/pocket_oper_save.h"
#include "core/pocket/pocket_oper_save_in_content_warehouse.h"
#include "core/pocket/pocket_oper_save_in_own_dir.h"
#include "core/pocket/pocket_oper_save_in_product_sub_directory.h"
#include "core/pocket/pocket_oper_save_in_user_dir.h"
#include "tests/core/pocket/pocket_test_support.h"
#include "tests/support/hang_bound.h"
#include "tests/support/log_capture.h"

namespace fs = std::filesystem;
using velmora_test::LogCapture;

namespace {

std::vector<fs::path> Entries(const fs::path& pathDir) {
  std::vector<fs::path> vecEntries;
  if (!fs::is_directory(pathDir)) return vecEntries;
  for (const auto& entry : fs::directory_iterator(pathDir)) vecEntries.push_back(entry.path());
  return vecEntries;
}

class PocketSaveTest : public velmora_test::InstalledGameTest {
 protected:
  void SetUp() override { m_spQueue = CVelmoraOperationQueue::Create(); }
  void TearDown() override { CProduct::ms_eSavesLocation = CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY; }

  // A started server of a freshly installed product.
  CPocketPtr StartPocket(const std::string& strConfig = "") {
    Install("test_module_v2");
    m_spModule->Configure(strConfig);
    CPocketPtr spPocket = CPocket::Create(m_spQueue, MakeDesc(true, false, "srv", 9));
    EXPECT_TRUE(spPocket);
    if (spPocket) {
      EXPECT_TRUE(spPocket->StartServer());
    }
    return spPocket;
  }

  // Performs the operation turn after turn as the queue would, at most a bounded number of
  // turns; a failed turn marks it failed. Answers the final status.
  static int Drive(CPocketOperSave* pOperation) {
    for (int nTurn = 0; nTurn < 1000 && pOperation->GetStatus() == CVelmoraOperation::OPER_STATUS_RUNNING; ++nTurn) {
      if (!pOperation->Perform()) pOperation->MarkFailed();
    }
    return pOperation->GetStatus();
  }

  CVelmoraOperationQueuePtr m_spQueue;
};

TEST_F(PocketSaveTest, CreateChoosesTheDestinationBySavesLocation) {
  const CPocketPtr spPocket = StartPocket();
  ASSERT_TRUE(spPocket);
  enum Kind { NONE, SUB_DIR, OWN_DIR, WAREHOUSE, USER_DIR };
  const struct {
    int nLocation;
    PlayableType eType;
    Kind eKind;
    const char* szMessage;
  } arrCases[] = {
      {4, PLAYABLE_TYPE_SAVE, SUB_DIR, nullptr},
      {5, PLAYABLE_TYPE_AUTO_SAVE, SUB_DIR, nullptr},
      {3, PLAYABLE_TYPE_SAVE, OWN_DIR, nullptr},
      {1, PLAYABLE_TYPE_SAVE, WAREHOUSE, nullptr},
      {2, PLAYABLE_TYPE_AUTO_SAVE, USER_DIR, nullptr},
      {0, PLAYABLE_TYPE_SAVE, NONE, "Saving to the product.xml has been deprecated."},
      {6, PLAYABLE_TYPE_SAVE, NONE, "Unknown saves location 6"},
      {-1, PLAYABLE_TYPE_SAVE, NONE, "Unknown saves location -1"},
      {4, PLAYABLE_TYPE_STANDARD, NONE, nullptr},
      {4, PLAYABLE_TYPE_MOD, NONE, nullptr},
  };
  for (const auto& c : arrCases) {
    SCOPED_TRACE(c.nLocation);
    LogCapture log;
    CProduct::ms_eSavesLocation = static_cast<CProduct::SavesLocation>(c.nLocation);
    CPocketOperSave* pOperation = CPocketOperSave::Create(spPocket, c.eType, "s", "d", 1, 0);
    switch (c.eKind) {
      case NONE:
        EXPECT_EQ(nullptr, pOperation);
        break;
      case SUB_DIR:
        EXPECT_NE(nullptr, dynamic_cast<CPocketOperSaveInProductSubDirectory*>(pOperation));
        break;
      case OWN_DIR:
        EXPECT_NE(nullptr, dynamic_cast<CPocketOperSaveInOwnDir*>(pOperation));
        break;
      case WAREHOUSE:
        EXPECT_NE(nullptr, dynamic_cast<CPocketOperSaveInContentWarehouse*>(pOperation));
        break;
      case USER_DIR:
        EXPECT_NE(nullptr, dynamic_cast<CPocketOperSaveInUserDir*>(pOperation));
        break;
    }
    if (c.szMessage != nullptr) {
      EXPECT_TRUE(log.Contains(c.szMessage));
    }
    if (pOperation != nullptr) {
      EXPECT_EQ(CPocketOperSave::SAVE_STATE_START_SAVING, pOperation->GetState());
      pOperation->Release();
    }
  }
}

// The default destination: the save folder lands whole under ".savelayers", readable as a
// save of the product, holding the new layer and only the running layers the module keeps.
TEST_F(PocketSaveTest, ProductSubDirectorySaveLayout) {
  const CPocketPtr spPocket = StartPocket();
  ASSERT_TRUE(spPocket);
  m_spModule->Configure("drop_layer=" + m_pathBin.string());
  CPocketOperSave* pOperation = CPocketOperSave::Create(spPocket, PLAYABLE_TYPE_SAVE, "Level 1", "First", 7, 0);
  ASSERT_NE(nullptr, pOperation);
  EXPECT_EQ(CVelmoraOperation::OPER_STATUS_FINISHED, Drive(pOperation));
  EXPECT_EQ(1u, m_spModule->Count("VX2_NotifySaveFinished id=7 result=0"));

  const CBWString strHash = pOperation->GetNewPlayableHash();
  const fs::path pathSave = pOperation->GetNewPlayablePath().c_str();
  pOperation->Release();
  ASSERT_EQ(64u, strHash.size());
  EXPECT_EQ(m_pathProduct / ".savelayers" / std::string(strHash.substr(0, 32)), pathSave);
  EXPECT_TRUE(fs::is_regular_file(pathSave / "game.sav"));
  EXPECT_TRUE(fs::is_regular_file(pathSave / "chunks.xml"));
  EXPECT_TRUE(fs::is_regular_file(pathSave / "product_save.xml"));
  EXPECT_TRUE(Entries(m_pathProduct / ".tempsavelayers").empty());

  CProductPtr spProduct = CProduct::CreateFromFile(CBWString((m_pathProduct / "product.xml").string()));
  ASSERT_TRUE(spProduct);
  ASSERT_TRUE(spProduct->LoadProduct(CProduct::LOAD_MODS | CProduct::LOAD_SAVES));
  const CPlayablePtr spSave = spProduct->GetPlayableByHash(strHash);
  ASSERT_TRUE(spSave);
  EXPECT_EQ(PLAYABLE_TYPE_SAVE, spSave->GetType());
  EXPECT_EQ(CBWString("Level 1"), spSave->GetName());
  EXPECT_EQ(CBWString("saved"), spSave->GetParameters());
  ASSERT_EQ(2u, spSave->GetLayers().size());
  EXPECT_EQ(CBWString(std::string(64, 'd')), spSave->GetLayers()[1]->GetHash());
}

// A save the module reports failed, or one whose folder cannot be made, ends failed; the
// module hears SAVE_FAILED unless its save ID is negative, and nothing the module wrote is
// removed.
TEST_F(PocketSaveTest, FailedSavesTellTheModuleAndKeepTheFolder) {
  {
    const CPocketPtr spPocket = StartPocket("save=fail");
    ASSERT_TRUE(spPocket);
    CPocketOperSave* pOperation = CPocketOperSave::Create(spPocket, PLAYABLE_TYPE_AUTO_SAVE, "auto", "", 3, 2);
    ASSERT_NE(nullptr, pOperation);
    EXPECT_EQ(CVelmoraOperation::OPER_STATUS_FAILED, Drive(pOperation));
    EXPECT_EQ(1u, m_spModule->Count("VX2_NotifySaveFinished id=3 result=1"));
    const fs::path pathTemp = pOperation->GetTempSaveLayer().c_str();
    pOperation->Release();
    EXPECT_EQ(m_pathProduct / ".tempsavelayers", pathTemp.parent_path());
    EXPECT_TRUE(fs::is_regular_file(pathTemp / "game.sav"));
    EXPECT_FALSE(fs::exists(m_pathProduct / ".savelayers"));
  }
  {
    const CPocketPtr spPocket = StartPocket("save=fail");
    ASSERT_TRUE(spPocket);
    CPocketOperSave* pOperation = CPocketOperSave::Create(spPocket, PLAYABLE_TYPE_SAVE, "quiet", "", -1, 0);
    ASSERT_NE(nullptr, pOperation);
    EXPECT_EQ(CVelmoraOperation::OPER_STATUS_FAILED, Drive(pOperation));
    EXPECT_EQ(0u, m_spModule->Count("VX2_NotifySaveFinished"));
    pOperation->Release();
  }
  {
    // The temporary save folder's place is taken by a file: the save fails at once.
    const CPocketPtr spPocket = StartPocket();
    ASSERT_TRUE(spPocket);
    std::ofstream(m_pathProduct / ".tempsavelayers") << "not a folder";
    LogCapture log;
    CPocketOperSave* pOperation = CPocketOperSave::Create(spPocket, PLAYABLE_TYPE_SAVE, "s", "", 4, 0);
    ASSERT_NE(nullptr, pOperation);
    EXPECT_EQ(CVelmoraOperation::OPER_STATUS_FAILED, Drive(pOperation));
    EXPECT_EQ(1u, m_spModule->Count("VX2_NotifySaveFinished id=4 result=1"));
    EXPECT_EQ(0u, m_spModule->Count("VX2_Save"));
    EXPECT_TRUE(log.ContainsSubstring("fs_is_directory(pathBaseDir)"));
    pOperation->Release();
  }
}

// A product folder where no save folder can be made (here the temporary saves folder leads
// into sysfs, which refuses new folders to everyone): the save fails at once, before the
// module is asked, and the module hears it.
TEST_F(PocketSaveTest, AProductFolderRefusingNewFoldersFailsAtOnce) {
  const CPocketPtr spPocket = StartPocket();
  ASSERT_TRUE(spPocket);
  fs::create_directory_symlink("/sys", m_pathProduct / ".tempsavelayers");
  LogCapture log;
  CPocketOperSave* pOperation = CPocketOperSave::Create(spPocket, PLAYABLE_TYPE_SAVE, "s", "", 9, 0);
  ASSERT_NE(nullptr, pOperation);
  EXPECT_EQ(CVelmoraOperation::OPER_STATUS_FAILED, Drive(pOperation));
  pOperation->Release();
  EXPECT_EQ(1u, m_spModule->Count("VX2_NotifySaveFinished id=9 result=1"));
  EXPECT_EQ(0u, m_spModule->Count("VX2_Save"));
  size_t nAttempts = 0;
  for (const auto& line : log.Lines())
    if (line.message.rfind("Failed to create directory: ", 0) == 0) ++nAttempts;
  EXPECT_EQ(1u, nAttempts);
  EXPECT_FALSE(fs::exists(m_pathProduct / ".savelayers"));
}

TEST_F(PocketSaveTest, RandomFolderMaker) {
  velmora_test::TempDir dir;
  const CBWString strBase((dir.path() / "a" / "b").string());
  CBWString strFirst;
  CBWString strSecond;
  ASSERT_TRUE(CPocketOperSave::GenerateRandomSaveLayerDir(strBase, strFirst));
  ASSERT_TRUE(CPocketOperSave::GenerateRandomSaveLayerDir(strBase, strSecond));
  EXPECT_NE(strFirst, strSecond);
  for (const CBWString* pStr : {&strFirst, &strSecond}) {
    const fs::path path = pStr->c_str();
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(dir.path() / "a" / "b", path.parent_path());
    EXPECT_EQ(0u, path.filename().string().rfind("temp_save_layer_", 0));
  }
  std::ofstream(dir.path() / "file") << "x";
  CBWString strOut;
  EXPECT_FALSE(CPocketOperSave::GenerateRandomSaveLayerDir(CBWString((dir.path() / "file").string()), strOut));
  EXPECT_FALSE(CPocketOperSave::GenerateRandomSaveLayerDir(CBWString((dir.path() / "file" / "x").string()), strOut));
}

// Folders named after saves: one path component each, numbered when the name is taken.
TEST_F(PocketSaveTest, FolderNamedAfterTheSave) {
  velmora_test::TempDir dir;
  const fs::path pathSaves = dir.path() / "Saves";
  const CBWString strSaves(pathSaves.string());
  const struct {
    const char* szSaveName;
    const char* szFolder;
  } arrCases[] = {
      {"Level 1", "Level 1"},
      {"Level 1", "Level 1 (1)"},
      {"Level/2~old", "Level_2"},
      {"a\\b:c*d?e\"f<g>h|i", "a_b_c_d_e_f_g_h_i"},
      {"", " (1)"},
      {"~only", " (2)"},
      {"..", "__"},
      {"../../escape", ".._.._escape"},
  };
  for (const auto& c : arrCases) {
    SCOPED_TRACE(c.szSaveName);
    CBWString strDir;
    ASSERT_TRUE(CPocketOperSave::GenerateSaveLayerDirFromSaveName(strSaves, CBWString(c.szSaveName), strDir));
    EXPECT_EQ(pathSaves / c.szFolder, fs::path(strDir.c_str()));
    EXPECT_TRUE(fs::is_directory(strDir.c_str()));
  }
  std::ofstream(dir.path() / "file") << "x";
  CBWString strDir;
  EXPECT_FALSE(
      CPocketOperSave::GenerateSaveLayerDirFromSaveName(CBWString((dir.path() / "file").string()), "s", strDir));
}

// A save of its own: one product folder under ".TempSaveLayers" in the content root with its
// document and the layer folder; the module's temporary folder is gone.
TEST_F(PocketSaveTest, OwnDirectorySaveLayout) {
  const CPocketPtr spPocket = StartPocket();
  ASSERT_TRUE(spPocket);
  CProduct::ms_eSavesLocation = CProduct::SAVES_IN_OWN_DIR;
  const fs::path pathRoot = ContentRoot() / ".TempSaveLayers";
  fs::remove_all(pathRoot);
  CPocketOperSave* pOperation = CPocketOperSave::Create(spPocket, PLAYABLE_TYPE_SAVE, "Mine", "", 2, 0);
  ASSERT_NE(nullptr, pOperation);
  EXPECT_EQ(CVelmoraOperation::OPER_STATUS_FINISHED, Drive(pOperation));
  EXPECT_EQ(1u, m_spModule->Count("VX2_NotifySaveFinished id=2 result=0"));
  const fs::path pathSave = pOperation->GetNewPlayablePath().c_str();
  EXPECT_FALSE(pOperation->GetNewPlayableHash().empty());
  pOperation->Release();

  const std::vector<fs::path> vecRoot = Entries(pathRoot);
  ASSERT_EQ(1u, vecRoot.size());
  EXPECT_EQ(pathSave, vecRoot[0]);
  EXPECT_TRUE(fs::is_regular_file(pathSave / "product.xml"));
  std::vector<fs::path> vecLayers;
  for (const fs::path& path : Entries(pathSave)) {
    if (fs::is_directory(path)) vecLayers.push_back(path);
  }
  ASSERT_EQ(1u, vecLayers.size());
  EXPECT_EQ(32u, vecLayers[0].filename().string().size());
  EXPECT_TRUE(fs::is_regular_file(vecLayers[0] / "game.sav"));
  EXPECT_TRUE(fs::is_regular_file(vecLayers[0] / "chunks.xml"));
}

// The game client's pockets have no librarian: a save to the warehouse fails and the module
// hears it; the module's folder stays under ".TempSaveLayers".
TEST_F(PocketSaveTest, WarehouseSaveWithoutALibrarianFails) {
  const CPocketPtr spPocket = StartPocket();
  ASSERT_TRUE(spPocket);
  CProduct::ms_eSavesLocation = CProduct::SAVES_IN_CONTENT_WAREHOUSE;
  LogCapture log;
  CPocketOperSave* pOperation = CPocketOperSave::Create(spPocket, PLAYABLE_TYPE_SAVE, "w", "", 0, 0);
  ASSERT_NE(nullptr, pOperation);
  EXPECT_EQ(CVelmoraOperation::OPER_STATUS_FAILED, Drive(pOperation));
  EXPECT_EQ(1u, m_spModule->Count("VX2_NotifySaveFinished id=0 result=1"));
  EXPECT_TRUE(log.ContainsSubstring("InitLibrarianAndDesc()"));
  const fs::path pathTemp = pOperation->GetTempSaveLayer().c_str();
  pOperation->Release();
  EXPECT_EQ(ContentRoot() / ".TempSaveLayers", pathTemp.parent_path());
  EXPECT_TRUE(fs::is_regular_file(pathTemp / "game.sav"));
}

// The module's save request reaches the pocket, which queues the save; the module polls the
// operation it was handed until it ends.
TEST_F(PocketSaveTest, SaveServerQueuesTheSave) {
  const CPocketPtr spPocket = StartPocket();
  ASSERT_TRUE(spPocket);
  CVelmoraOperation* pOperation = spPocket->SaveServer(PLAYABLE_TYPE_SAVE, "queued", "", 5, 0);
  ASSERT_NE(nullptr, pOperation);
  const auto deadline = std::chrono::steady_clock::now() + velmora_test::HangBound(std::chrono::seconds(20));
  // The operation ends before the module is told, on the save's own thread: both are waited for.
  while ((pOperation->GetStatus() == CVelmoraOperation::OPER_STATUS_RUNNING ||
          m_spModule->Count("VX2_NotifySaveFinished id=5 result=0") == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(CVelmoraOperation::OPER_STATUS_FINISHED, pOperation->GetStatus());
  pOperation->Release();
  EXPECT_EQ(1u, m_spModule->Count("VX2_NotifySaveFinished id=5 result=0"));
  EXPECT_EQ(1u, Entries(m_pathProduct / ".savelayers").size());
  EXPECT_FALSE(spPocket->SaveServer(PLAYABLE_TYPE_STANDARD, "no", "", 6, 0));
}

// A destination that hands the save a folder of the test's choosing, to reach the checks
// StartSaving makes before the module is asked.
class CChosenFolderSave : public CPocketOperSave {
 public:
  CChosenFolderSave(const CPocketPtr& spPocket, PlayableType eSaveType, const fs::path& folder)
      : CPocketOperSave(spPocket, eSaveType, "chosen", "", -1, 0), m_folder(folder) {}

 protected:
  bool GenerateSaveLayerDir(CBWString& rStrDirOut) override {
    rStrDirOut = CBWString(m_folder.string());
    return true;
  }

 private:
  const fs::path m_folder;
};

// The module saves only into a folder that exists, and only for a save or an auto-save; the
// folder is logged before it is checked.
TEST_F(PocketSaveTest, StartSavingChecksTheTypeAndTheFolderBeforeTheModuleSaves) {
  const CPocketPtr spPocket = StartPocket();
  ASSERT_TRUE(spPocket);
  const fs::path folder = m_pathProduct / "chosen";
  const fs::path file = m_pathProduct / "chosen-file";
  fs::create_directories(folder);
  std::ofstream(file) << "not a folder";
  const struct {
    const char* szCase;
    PlayableType eType;
    fs::path folder;
    const char* szCheck;  // what the log says of the refusal, or null when the module saves
  } cases[] = {
      {"missing folder", PLAYABLE_TYPE_SAVE, m_pathProduct / "missing", "does not exist"},
      {"a file", PLAYABLE_TYPE_SAVE, file, "fs_is_directory(strDir)"},
      {"standard type", PLAYABLE_TYPE_STANDARD, folder,
       "m_eSaveType == PLAYABLE_TYPE_SAVE || m_eSaveType == PLAYABLE_TYPE_AUTO_SAVE"},
      {"a folder", PLAYABLE_TYPE_AUTO_SAVE, folder, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szCase);
    const size_t nSavesBefore = m_spModule->Count("VX2_Save");
    LogCapture log;
    CChosenFolderSave* pOperation = new CChosenFolderSave(spPocket, c.eType, c.folder);
    const bool bStarted = pOperation->Perform();
    const bool bSaves = c.szCheck == nullptr;
    EXPECT_EQ(bSaves, bStarted);
    EXPECT_EQ(nSavesBefore + (bSaves ? 1 : 0), m_spModule->Count("VX2_Save"));
    if (c.eType != PLAYABLE_TYPE_STANDARD) {
      EXPECT_TRUE(log.ContainsSubstring("PathDir: " + c.folder.string()));
    }
    if (c.szCheck != nullptr) {
      EXPECT_TRUE(log.ContainsSubstring(c.szCheck));
    }
    // This destination writes no playable: the operation ends here either way.
    pOperation->MarkFailed();
    pOperation->Release();
  }
  EXPECT_FALSE(fs::exists(m_pathProduct / "missing"));
}

}  // namespace
