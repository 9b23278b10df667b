// The product folder's owner deletes only what it makes: a name ProductFolderName knows,
// directly in its own folder. Real folders in a temporary folder per test.
#include "core/product_folder/product_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/product_folder/product_folder_name.h"
#include "core/product_folder/product_folders.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class ProductFolderTest : public velmora_test::TempDirTest {
 protected:
  fs::path Product() const { return root() / "content" / "Game"; }
};

// Each path is asked to be deleted while it holds a file; a refused one keeps it and says
// why in the log, an accepted one has nothing under its name at once.
TEST_F(ProductFolderTest, DeleteTakesOnlyANameOfOursDirectlyInTheFolder) {
  const std::string strLayer(32, 'a');
  const std::string strOther(32, 'b');
  struct Case {
    const char* szWhat;
    fs::path path;
    bool bDeleted;
  } cases[] = {
      {"a layer's archives", Product() / (strLayer + "-archives"), true},
      {"another layer's archives, by a path with a detour", Product() / "my-mods" / ".." / (strOther + "-archives"),
       true},
      {"a layer folder", Product() / strLayer, true},
      {"a save being put together", Product() / ".new-save-00000000000000ab", true},
      {"a user's folder named almost as one", Product() / ".new-save-mine", false},
      {"a user's folder named as the archives of a layer named by folder", Product() / "bin-explicit-archives", false},
      {"a user's folder", Product() / "my-mods", false},
      {"a name of ours one folder down", Product() / "my-mods" / (strLayer + "-archives"), false},
      {"a name of ours in a copy of the product folder", root() / "content" / "Game copy" / strLayer, false},
      {"the product folder itself", Product() / ".", false},
      {"the product file", Product() / "product.xml", false},
      {"the ownership lock", Product() / ".librarian.lock", false},
  };
  for (const Case& c : cases) {
    if (c.path.filename() == "product.xml")
      m_dir->WriteFile(fs::relative(c.path, root()).string(), "<product/>");
    else if (c.path.filename() != "." && c.path.filename() != ".librarian.lock")
      m_dir->WriteFile(fs::relative(c.path / "file.bin", root()).string(), "bytes");
  }
  std::shared_ptr<CProductFolders> spFolders = CProductFolders::Create(nullptr);
  CProductFolders::TakeResult eTake = CProductFolders::TakeResult::kFailed;
  int nPid = -1;
  std::shared_ptr<CProductFolder> spFolder = spFolders->Take(Product(), eTake, nPid);
  ASSERT_EQ(CProductFolders::TakeResult::kTaken, eTake);
  ASSERT_TRUE(spFolder);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.szWhat);
    velmora_test::LogCapture objLog;
    EXPECT_EQ(c.bDeleted, spFolder->Delete(c.path));
    EXPECT_EQ(c.bDeleted, !fs::exists(c.path));
    EXPECT_EQ(!c.bDeleted, objLog.ContainsSubstring("Refusing to delete")) << c.path;
  }
  // The deletions queued end before the set goes; what was refused is whole.
  spFolder.reset();
  spFolders.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szWhat);
    if (c.bDeleted || c.path.filename() == "." || c.path.filename() == ".librarian.lock") continue;
    const fs::path file = c.path.filename() == "product.xml" ? c.path : c.path / "file.bin";
    EXPECT_TRUE(fs::exists(file)) << file;
  }
  EXPECT_TRUE(fs::exists(Product() / ".librarian.lock"));
  for (const auto& entry : fs::directory_iterator(Product()))
    EXPECT_NE(0u, entry.path().filename().string().rfind(".removing-", 0)) << entry.path();
}

// A save's replacement on a file system without the swap, its owner gone between the two
// renames: the save's folder is missing, its old copy stepped aside under a name that names
// the new copy. The next owner gives the folder the new copy (whole on disk before the old
// one stepped aside), else, with the new one gone, the old one back; an old copy whose save
// is in place goes. A user's folder named almost as one is left as it is.
TEST_F(ProductFolderTest, TakingAFolderGivesASaveSteppedAsideItsNewCopyOrItsOldOne) {
  const std::string strSave(32, 'd');
  const std::string strNewSave = ProductFolderName::SaveBeingAdded(0xab);
  const std::string strAside = ProductFolderName::SaveSteppedAside(strNewSave, strSave);
  ASSERT_FALSE(strAside.empty());
  const fs::path save = Product() / ".savelayers" / strSave;
  struct Case {
    const char* szWhat;
    bool bSaveThere;
    bool bNewThere;
    const char* szExpected;  // state.dat in the save's folder afterwards
  } cases[] = {
      {"killed after the old copy stepped aside", false, true, "new"},
      {"the new copy gone", false, false, "old"},
      {"killed after the new copy took the name", true, false, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szWhat);
    fs::remove_all(Product());
    m_dir->WriteFile(fs::relative(Product() / strAside / "state.dat", root()).string(), "old");
    m_dir->WriteFile(fs::relative(Product() / (".new-save-mine.old-" + strSave) / "note.txt", root()).string(), "mine");
    fs::create_directories(save.parent_path());
    if (c.bNewThere) m_dir->WriteFile(fs::relative(Product() / strNewSave / "state.dat", root()).string(), "new");
    if (c.bSaveThere) m_dir->WriteFile(fs::relative(save / "state.dat", root()).string(), "new");
    {
      std::shared_ptr<CProductFolders> spFolders = CProductFolders::Create(nullptr);
      CProductFolders::TakeResult eTake = CProductFolders::TakeResult::kFailed;
      int nPid = -1;
      std::shared_ptr<CProductFolder> spFolder = spFolders->Take(Product(), eTake, nPid);
      ASSERT_EQ(CProductFolders::TakeResult::kTaken, eTake);
    }
    EXPECT_EQ(c.szExpected, velmora_test::ReadFile(save / "state.dat"));
    EXPECT_FALSE(fs::exists(Product() / strAside));
    EXPECT_FALSE(fs::exists(Product() / strNewSave));
    EXPECT_EQ("mine", velmora_test::ReadFile(Product() / (".new-save-mine.old-" + strSave) / "note.txt"));
    for (const auto& entry : fs::directory_iterator(Product()))
      EXPECT_NE(0u, entry.path().filename().string().rfind(".removing-", 0)) << entry.path();
  }
}

}  // namespace
