// Quit while the librarian service copies a large save into the product folder, through the
// service program: the service ends without waiting for the save, the game's folder stays as
// it was, nothing is recorded, and the folder the save was put together in is left as it is
// for the next start, which deletes it (deleting it at the quit would hold the quit for as
// long as the disk takes). Each case holds the service at a call of its copies (the syscall
// recorder's VELMORA_HOLD_CALL), asks Quit meanwhile and lets the call go once the service
// says the save's disk work stops: a save of many files held as it makes one of its folders
// (no file is copied after), a save of one large file held at the first step of its copy
// (the copy ends there instead of going on to the end of the file), and the same held at the
// second read of the copy's hashing (the hashing ends there, and no chunk list is written).
// A plan's reading of one large file (a repair's hashing, an update's check of a file it
// keeps, an install's unpacking) ends inside the file at a quit too.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "tests/apps/content_librarian/librarian_service_fixture.h"

namespace fs = std::filesystem;
using velmora_test::KernelPath;
using velmora_test::ServiceProcess;

namespace {

// Every regular file below the folder, by its path relative to it, with its bytes.
std::map<std::string, std::string> FilesIn(const fs::path& folder) {
  std::map<std::string, std::string> mapFiles;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) mapFiles[fs::relative(it->path(), folder).string()] = velmora_test::ReadFile(it->path());
  return mapFiles;
}

class QuitDuringSaveTest : public velmora_test::LibrarianServiceTest {
 protected:
  // One case: the game's folder it writes, where it holds the service (the hold setting's
  // call and pattern, given the product folder and the game's folder), and what the folder
  // the save was put together in holds once the service has ended.
  struct Case {
    const char* szName;
    std::function<void(const fs::path& game)> fnWrite;
    std::function<std::string(const fs::path& product, const fs::path& game)> fnHoldAt;
    std::function<void(const fs::path& newSave)> fnExpectLeft;
    const char* szOccurrence = "";  // which call that matches is held (the first by default)
  };

  // The folders of the product folder a save is put together in.
  std::vector<fs::path> NewSaveFolders() const {
    std::vector<fs::path> vecFolders;
    for (const auto& entry : fs::directory_iterator(ProductDir()))
      if (entry.path().filename().string().rfind(".new-save-", 0) == 0) vecFolders.push_back(entry.path());
    return vecFolders;
  }

  void QuitDuringCopies(const Case& c) {
    SCOPED_TRACE(c.szName);
    const fs::path game = TempSaveLayers() / c.szName;
    c.fnWrite(game);
    const std::map<std::string, std::string> mapGame = FilesIn(game);
    const fs::path hold = root() / (std::string("hold-") + c.szName);
    fs::create_directories(hold);
    std::unique_ptr<ServiceProcess> spService =
        Start({"VELMORA_HOLD_CALL=" + c.fnHoldAt(KernelPath(ProductDir()), KernelPath(game)) + "|" + hold.string() +
               (*c.szOccurrence != '\0' ? std::string("|") + c.szOccurrence : std::string())});
    const std::string strProductFile = velmora_test::ReadFile(ProductDir() / "product.xml");
    CLibrarianUserPtr spUser = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL,
                                                      velmora_test::HangBound(std::chrono::seconds(10)));
    int nToken = -1;
    ASSERT_TRUE(spUser->PetitionAddSavePlayable(&nToken, SaveIn(game, "1.0", {"Bin"}))) << spService->Log();
    PollWhileServing(*spService, std::chrono::seconds(60), [&] { return fs::exists(hold / "held"); });
    ASSERT_TRUE(fs::exists(hold / "held")) << "the copies were not held\n" << spService->Log();

    spUser->RequestPetitionForget(nToken);
    EXPECT_TRUE(velmora_test::AskLibrarianToQuit()) << spService->Log();
    PollWhileServing(*spService, std::chrono::seconds(60), [&] {
      return spService->Log().find("the save's disk work stops at its next step") != std::string::npos;
    });
    std::ofstream(hold / "release").close();
    ASSERT_TRUE(spService->WaitForExit(velmora_test::HangBound(std::chrono::seconds(20))).has_value())
        << "the service did not end\n"
        << spService->Log();
    const std::string strLog = spService->Log();
    EXPECT_NE(std::string::npos, strLog.find("the service is quitting")) << strLog;
    EXPECT_NE(std::string::npos, strLog.find("is left for its next start")) << strLog;
    EXPECT_FALSE(fs::exists(hold / "gave-up")) << "the service was held to the hold's end";

    EXPECT_EQ(mapGame, FilesIn(game)) << "the game's folder changed";
    EXPECT_EQ(strProductFile, velmora_test::ReadFile(ProductDir() / "product.xml"));
    EXPECT_TRUE(FilesIn(ProductDir() / ".savelayers").empty());
    const std::vector<fs::path> vecLeft = NewSaveFolders();
    ASSERT_EQ(1u, vecLeft.size()) << "the quit deleted what the save had put together\n" << strLog;
    c.fnExpectLeft(vecLeft.front());

    // The next start deletes it; the release plays and the game's folder is still whole.
    spService = Start();
    EXPECT_EQ(std::vector<std::string>(), Leftovers({".savelayers"})) << spService->Log();
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Run(*spService, Kind::kPlay, "1.0", CHANGE_STATE_IN_PROGRESS))
        << spService->Log();
    EXPECT_EQ(mapGame, FilesIn(game));
    Stop(*spService);
  }
};

TEST_F(QuitDuringSaveTest, AQuitDuringTheCopiesEndsTheServiceAndLeavesTheSaveToTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  const auto fnWriteLarge = [this](const fs::path& game) {
    std::string strBytes(32 << 20, '\0');
    for (size_t i = 0; i < strBytes.size(); ++i) strBytes[i] = static_cast<char>('a' + (i / 4096) % 26);
    m_dir->WriteFile(fs::relative(game / "big.dat", root()).string(), strBytes);
  };
  const Case arrCases[] = {
      {"many-files",
       [this](const fs::path& game) {
         for (int nFolder = 0; nFolder < 12; ++nFolder)
           for (int nFile = 0; nFile < 25; ++nFile) {
             const std::string strName = std::to_string(100 + nFolder).substr(1) + "/f" + std::to_string(nFile);
             m_dir->WriteFile(fs::relative(game / ("d" + strName), root()).string(), strName + std::string(1000, 's'));
           }
       },
       // The copies of d00 to d05 are made; d06 is being made.
       [](const fs::path& product, const fs::path&) { return "mkdir|" + product.string() + "/.new-save-*/d06"; },
       [](const fs::path& newSave) {
         EXPECT_TRUE(fs::exists(newSave / "d05" / "f24")) << "the copies made before the quit";
         EXPECT_TRUE(fs::is_empty(newSave / "d06")) << "a copy was made after the quit";
         EXPECT_FALSE(fs::exists(newSave / "d07"));
       }},
      {"one-large-file", fnWriteLarge,
       // The first step of its copy.
       [](const fs::path&, const fs::path& game) { return "copy|" + (game / "big.dat").string(); },
       [](const fs::path& newSave) {
         EXPECT_FALSE(fs::exists(newSave / "big.dat")) << "the copy went on to the end of the file after the quit";
       }},
      {"one-large-file-hashed", fnWriteLarge,
       // The second piece its hashing reads of the copy.
       [](const fs::path& product, const fs::path&) { return "read|" + product.string() + "/.new-save-*/big.dat"; },
       [](const fs::path& newSave) {
         EXPECT_EQ(32u << 20, fs::file_size(newSave / "big.dat")) << "the copy is whole";
         EXPECT_FALSE(fs::exists(newSave / "chunks.xml"))
             << "the hashing went on to the end of the file after the quit";
       },
       "2"},
  };
  for (const Case& c : arrCases) ASSERT_NO_FATAL_FAILURE(QuitDuringCopies(c));
}

// Quit while a plan reads one large file: a repair hashing a file of the installed release,
// an update checking a file it keeps from the installed layer, and an install unpacking a
// large file from its download. Each asks between the pieces of the file whether its queue
// is ending, so the service ends without reading the file to its end. Every read of the file
// is held (the recorder's holds) and let go one by one, so the reads made after the quit
// are counted. The next start serves what was installed, and the plan then ends whole.
TEST_F(QuitDuringSaveTest, AQuitWhileAPlanReadsALargeFileEndsTheServiceInsideTheFile) {
  // 4.0: "Data" holds one file of 64 MiB (a chunk of its own), read in 256 pieces to hash it.
  std::string strBytes(size_t{256} << 18, '\0');
  for (size_t i = 0; i < strBytes.size(); ++i) strBytes[i] = static_cast<char>('a' + (i / 4096) % 26);
  m_dir->WriteFile("v4/Bin/game.bin", "g");
  m_dir->WriteFile("v4/Data/big.dat", strBytes);
  m_built["4.0"] = m_spWarehouse->Build(root() / "v4", kProduct, "4.0", "main", "", "", {}, 16);
  ASSERT_TRUE(m_built["4.0"].is_object());
  // 5.0: the same file, and another one beside it: the update keeps big.dat once it is checked.
  m_dir->WriteFile("v5/Bin/game.bin", "g");
  m_dir->WriteFile("v5/Data/big.dat", strBytes);
  m_dir->WriteFile("v5/Data/new.dat", "new\n");
  m_built["5.0"] = m_spWarehouse->Build(root() / "v5", kProduct, "5.0", "main", "", "", {}, 16);
  ASSERT_TRUE(m_built["5.0"].is_object());
  // 6.0: 16 MiB that do not compress, so that its download is read in 256 pieces to unpack it.
  std::mt19937_64 random(6);
  std::string strNoise(size_t{16} << 20, '\0');
  for (size_t i = 0; i < strNoise.size(); i += 8) {
    const uint64_t uWord = random();
    std::memcpy(&strNoise[i], &uWord, 8);
  }
  m_dir->WriteFile("v6/Bin/game.bin", "g");
  m_dir->WriteFile("v6/Data/noise.dat", strNoise);
  m_built["6.0"] = m_spWarehouse->Build(root() / "v6", kProduct, "6.0", "main", "", "", {}, 16);
  ASSERT_TRUE(m_built["6.0"].is_object());

  const struct Case {
    const char* szName;
    const char* szInstalled;  // installed before, or null
    Kind eKind;
    const char* szVersion;                // the release the plan is filed for
    std::function<std::string()> fnRead;  // the reads held (a recorder pattern)
    size_t uPieces;
  } kCases[] = {
      {"a repair hashing an installed file", "4.0", Kind::kRepair, "4.0",
       [this] { return (KernelPath(LayerDir("4.0", "Data")) / "big.dat").string(); }, 256},
      {"an update checking a file it keeps", "4.0", Kind::kInstall, "5.0",
       [this] { return (KernelPath(LayerDir("4.0", "Data")) / "big.dat").string(); }, 256},
      {"an install unpacking a large file", nullptr, Kind::kInstall, "6.0",
       [this] { return KernelPath(LayerDir("6.0", "Data")).string() + "-archives/*"; }, 256},
  };
  int nCase = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    std::error_code ec;
    fs::remove_all(ProductDir(), ec);
    if (c.szInstalled != nullptr) {
      ASSERT_NO_FATAL_FAILURE(Install(c.szInstalled));
    }
    const fs::path hold = root() / ("hold-read-" + std::to_string(++nCase));
    fs::create_directories(hold);
    std::unique_ptr<ServiceProcess> spService =
        Start({"VELMORA_HOLD_CALL=read|" + c.fnRead() + "|" + hold.string() + "|*"});
    OpenPetition objPlan = File(*spService, c.eKind, ReleaseRef(c.szVersion));
    const auto fnHeld = [&](size_t n) { return fs::exists(hold / ("held-" + std::to_string(n))); };
    const auto fnRelease = [&](size_t n) { std::ofstream(hold / ("release-" + std::to_string(n))).close(); };
    // The first piece is read; the quit comes while the second is held.
    PollWhileServing(*spService, std::chrono::seconds(60), [&] { return fnHeld(1); });
    ASSERT_TRUE(fnHeld(1)) << spService->Log();
    fnRelease(1);
    PollWhileServing(*spService, std::chrono::seconds(60), [&] { return fnHeld(2); });
    ASSERT_TRUE(fnHeld(2)) << spService->Log();
    objPlan.spUser->RequestPetitionForget(objPlan.nToken);
    EXPECT_TRUE(velmora_test::AskLibrarianToQuit()) << spService->Log();
    PollWhileServing(*spService, std::chrono::seconds(60),
                     [&] { return spService->Log().find("Librarian gateway stopped") != std::string::npos; });
    // Every read from now on is let go as soon as it is held, until the service has ended.
    size_t nLast = 1;
    velmora_test::PollUntil(
        std::chrono::seconds(60),
        [&] {
          while (fnHeld(nLast + 1)) fnRelease(++nLast);
          return spService->WaitForExit(std::chrono::milliseconds(0)).has_value();
        },
        std::chrono::milliseconds(1));
    ASSERT_TRUE(spService->WaitForExit(std::chrono::milliseconds(0)).has_value()) << "the service did not end\n"
                                                                                  << spService->Log();
    EXPECT_LT(nLast, c.uPieces / 2) << "the file was read to its end after the quit\n" << spService->Log();
    EXPECT_FALSE(fs::exists(hold / ("gave-up-" + std::to_string(nLast + 1))));

    // The next start serves what was installed, and the plan filed again ends whole.
    spService = Start();
    if (c.szInstalled != nullptr) {
      EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Run(*spService, Kind::kPlay, c.szInstalled, CHANGE_STATE_IN_PROGRESS))
          << spService->Log();
      ExpectInstalled(c.szInstalled);
    }
    const ChangeState eAgain = c.eKind == Kind::kRepair
                                   ? Run(*spService, Kind::kRepair, c.szVersion, CHANGE_STATE_FINISHED)
                                   : Run(*spService, Kind::kInstall, c.szVersion, CHANGE_STATE_FINISHED);
    EXPECT_EQ(CHANGE_STATE_FINISHED, eAgain) << spService->Log();
    Stop(*spService);
    ExpectInstalled(c.szVersion);
  }
}

}  // namespace
