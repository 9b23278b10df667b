// The grace ledger beside product.xml: written through the product folder held and read back
// as the marks written, or not trusted; whatever at its name is no whole ledger (cut short,
// of another form, over its bound, not a regular file) reads as damaged, never waited on.
// Real files in a temporary folder per test.
#include "core/product_folder/save_layer_grace_ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/product_folder/product_folder.h"
#include "core/product_folder/product_folders.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const CBWString kHashA(std::string(64, 'a').c_str());
const CBWString kHashB(std::string(64, 'b').c_str());

class SaveLayerGraceLedgerTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(Product());
    m_spFolders = CProductFolders::Create(nullptr);
    CProductFolders::TakeResult eTake = CProductFolders::TakeResult::kFailed;
    int nPid = -1;
    m_spFolder = m_spFolders->Take(Product(), eTake, nPid);
    ASSERT_EQ(CProductFolders::TakeResult::kTaken, eTake);
  }
  void TearDown() override {
    m_spFolder.reset();
    m_spFolders.reset();
    TempDirTest::TearDown();
  }
  fs::path Product() const { return root() / "content" / "Game"; }
  fs::path Ledger() const { return Product() / "saves-gone.xml"; }
  // A ledger of two marks, one of a release whose version holds what XML escapes.
  static CSaveLayerGraceLedger TwoMarks() {
    CSaveLayerGraceLedger objLedger;
    objLedger.SetMark({"1.0", kHashA}, 1767225600);
    objLedger.SetMark({"2.0 <beta> & \"rc\"", kHashB}, 0);
    return objLedger;
  }
  CProductFolder::LedgerLook Look(CSaveLayerGraceLedger& rOut) const {
    return m_spFolder->ReadSaveLayerGraceLedger(rOut);
  }

  std::shared_ptr<CProductFolders> m_spFolders;
  std::shared_ptr<CProductFolder> m_spFolder;
};

// Written through the folder held, the ledger reads back as its marks, also after the owner
// has gone and another takes the folder; an empty ledger removes the document.
TEST_F(SaveLayerGraceLedgerTest, ALedgerWrittenReadsBackAsItsMarks) {
  CSaveLayerGraceLedger objRead;
  EXPECT_EQ(CProductFolder::LedgerLook::kAbsent, Look(objRead));
  CBWString strError;
  ASSERT_TRUE(m_spFolder->WriteSaveLayerGraceLedger(TwoMarks(), strError)) << strError;

  m_spFolder.reset();
  CProductFolders::TakeResult eTake = CProductFolders::TakeResult::kFailed;
  int nPid = -1;
  m_spFolder = m_spFolders->Take(Product(), eTake, nPid);
  ASSERT_EQ(CProductFolders::TakeResult::kTaken, eTake);
  ASSERT_EQ(CProductFolder::LedgerLook::kRead, Look(objRead));
  EXPECT_EQ(TwoMarks(), objRead);
  int64_t nSince = -1;
  EXPECT_TRUE(objRead.FindMark({"2.0 <beta> & \"rc\"", kHashB}, nSince));
  EXPECT_EQ(0, nSince);
  EXPECT_FALSE(objRead.FindMark({"2.0", kHashB}, nSince));

  ASSERT_TRUE(m_spFolder->WriteSaveLayerGraceLedger(CSaveLayerGraceLedger(), strError)) << strError;
  EXPECT_FALSE(fs::exists(Ledger()));
  EXPECT_EQ(CProductFolder::LedgerLook::kAbsent, Look(objRead));
  EXPECT_TRUE(objRead.IsEmpty());
  // Nothing is left beside it: the temporary took the ledger's name.
  for (const auto& entry : fs::directory_iterator(Product()))
    EXPECT_EQ(".librarian.lock", entry.path().filename().string());
}

// Whatever is at the ledger's name and is no whole ledger reads as damaged, with no marks:
// none of it is trusted. A named pipe there is refused at once, not waited on.
TEST_F(SaveLayerGraceLedgerTest, WhatIsNoWholeLedgerReadsAsDamaged) {
  std::string strWhole;
  CBWString strError;
  ASSERT_TRUE(TwoMarks().Write(strWhole, strError)) << strError;
  const std::string strLayer = "<layer release=\"1.0\" hash=\"" + std::string(64, 'a') + "\" since=\"5\"/>";
  const struct Case {
    const char* szWhat;
    std::function<void()> fnPut;
  } kCases[] = {
      {"cut short", [&] { m_dir->WriteFile("content/Game/saves-gone.xml", strWhole.substr(0, strWhole.size() - 5)); }},
      {"empty", [&] { m_dir->WriteFile("content/Game/saves-gone.xml", ""); }},
      {"another document", [&] { m_dir->WriteFile("content/Game/saves-gone.xml", "<product name=\"Game\"/>"); }},
      {"an element it does not hold",
       [&] { m_dir->WriteFile("content/Game/saves-gone.xml", "<saves-gone><save/></saves-gone>"); }},
      {"a mark without its time",
       [&] {
         m_dir->WriteFile("content/Game/saves-gone.xml",
                          "<saves-gone><layer release=\"1.0\" hash=\"" + std::string(64, 'a') + "\"/></saves-gone>");
       }},
      {"a hash that is no layer's",
       [&] {
         m_dir->WriteFile("content/Game/saves-gone.xml",
                          "<saves-gone><layer release=\"1.0\" hash=\"../x\" since=\"5\"/></saves-gone>");
       }},
      {"a time that is no number of seconds",
       [&] {
         m_dir->WriteFile("content/Game/saves-gone.xml", "<saves-gone><layer release=\"1.0\" hash=\"" +
                                                             std::string(64, 'a') + "\" since=\"-5\"/></saves-gone>");
       }},
      {"a layer marked twice",
       [&] {
         m_dir->WriteFile("content/Game/saves-gone.xml", "<saves-gone>" + strLayer + strLayer + "</saves-gone>");
       }},
      {"longer than its bound",
       [&] {
         m_dir->WriteFile("content/Game/saves-gone.xml",
                          strWhole + std::string(CSaveLayerGraceLedger::kMaxDocumentBytes, '\n'));
       }},
      {"a named pipe", [&] { ASSERT_EQ(0, mkfifo(Ledger().c_str(), 0600)) << std::strerror(errno); }},
      {"a folder", [&] { fs::create_directories(Ledger() / "inside"); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    fs::remove_all(Ledger());
    c.fnPut();
    CSaveLayerGraceLedger objRead = TwoMarks();

    EXPECT_EQ(CProductFolder::LedgerLook::kDamaged, Look(objRead));

    EXPECT_TRUE(objRead.IsEmpty());
  }
  // The whole text itself reads.
  fs::remove_all(Ledger());
  m_dir->WriteFile("content/Game/saves-gone.xml", strWhole);
  CSaveLayerGraceLedger objRead;
  EXPECT_EQ(CProductFolder::LedgerLook::kRead, Look(objRead));
}

// A ledger that no document could carry, or that would not read back, is not written: the
// write answers false with why, and the name keeps what it held.
TEST_F(SaveLayerGraceLedgerTest, ALedgerThatCannotBeReadBackIsNotWritten) {
  CBWString strError;
  ASSERT_TRUE(m_spFolder->WriteSaveLayerGraceLedger(TwoMarks(), strError)) << strError;
  const std::string strBefore = velmora_test::ReadFile(Ledger());
  CSaveLayerGraceLedger objControl;
  objControl.SetMark({"1.0\x01", kHashA}, 5);
  // Marks enough to pass the bound: each line takes over 600 bytes.
  CSaveLayerGraceLedger objLarge;
  for (int n = 0; n < 2000; ++n)
    objLarge.SetMark({CBWString((std::string(512, 'r') + std::to_string(n)).c_str()), kHashA}, 5);
  const struct Case {
    const char* szWhat;
    const CSaveLayerGraceLedger& rLedger;
    const char* szWhy;
  } kCases[] = {{"a release version XML cannot carry", objControl, "cannot be written"},
                {"larger than its reader takes", objLarge, "more than its reader takes"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    strError.clear();

    EXPECT_FALSE(m_spFolder->WriteSaveLayerGraceLedger(c.rLedger, strError));

    EXPECT_NE(std::string::npos, strError.GetUTF8().find(c.szWhy)) << strError;
    EXPECT_EQ(strBefore, velmora_test::ReadFile(Ledger()));
  }
  // A folder at its name (a user's) cannot be replaced: refused, and left as it is.
  fs::remove(Ledger());
  fs::create_directories(Ledger() / "inside");
  EXPECT_FALSE(m_spFolder->WriteSaveLayerGraceLedger(TwoMarks(), strError));
  EXPECT_TRUE(fs::is_directory(Ledger() / "inside"));
}

}  // namespace
