// The install benchmark's check that an installed product holds its release's files: a
// product installed whole passes, and each way an install or update can leave a file wrong
// is caught wherever the file lies, most of all a changed file left stale at its old size.
#include "bench/installed_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using velmora_bench::FirstDifference;

namespace velmora_test {
namespace {

class InstalledTreeTest : public TempDirTest {
 protected:
  // A release of two layers and 300 files, and its install: each layer in a folder named as
  // a layer hash would be, beside the product's documents.
  void SetUp() override {
    TempDirTest::SetUp();
    for (int i = 0; i < 300; ++i) {
      const std::string strInner = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".dat";
      const std::string strLayer = i % 2 == 0 ? "Base" : "Levels";
      const std::string strBytes = "release one, file " + std::to_string(i) + std::string(static_cast<size_t>(i), 'x');
      m_dir->WriteFile("source/" + strLayer + "/" + strInner, strBytes);
      m_dir->WriteFile("installed/" + std::string(64, i % 2 == 0 ? 'a' : 'b') + "/" + strInner, strBytes);
    }
    m_dir->WriteFile("installed/product.xml", "<product/>");
  }
  fs::path Source() const { return root() / "source"; }
  fs::path Installed() const { return root() / "installed"; }
  fs::path InstalledFile(int i) const {
    return Installed() / std::string(64, i % 2 == 0 ? 'a' : 'b') / ("d" + std::to_string(i % 7)) /
           ("f" + std::to_string(i) + ".dat");
  }
  fs::path SourceFile(int i) const {
    return Source() / (i % 2 == 0 ? "Base" : "Levels") / ("d" + std::to_string(i % 7)) /
           ("f" + std::to_string(i) + ".dat");
  }
};

TEST_F(InstalledTreeTest, AWholeInstallPasses) { EXPECT_EQ(FirstDifference(Source(), Installed()), std::nullopt); }

TEST_F(InstalledTreeTest, EveryWrongFileIsCaughtWhereverItLies) {
  struct Case {
    const char* szFault;
    int nFile;
    std::function<void(const fs::path& source, const fs::path& installed)> fnFault;
    std::string strExpected;
  };
  // The new release changed a file's bytes, not its size; the install kept the old ones.
  const auto fnStale = [](const fs::path& source, const fs::path&) {
    std::string strBytes = ReadFile(source);
    strBytes[0] = 'R';
    std::ofstream(source, std::ios::binary | std::ios::trunc) << strBytes;
  };
  const Case aCases[] = {
      {"a changed file left stale", 1, fnStale, "other bytes"},
      {"a changed file left stale, deep in the tree", 238, fnStale, "other bytes"},
      {"a file missing", 57, [](const fs::path&, const fs::path& installed) { fs::remove(installed); }, "missing"},
      {"a file cut short", 120,
       [](const fs::path&, const fs::path& installed) { fs::resize_file(installed, fs::file_size(installed) - 1); },
       "bytes, "},
      {"a file's last byte wrong", 299,
       [](const fs::path&, const fs::path& installed) {
         std::string strBytes = ReadFile(installed);
         strBytes.back() = 'y';
         std::ofstream(installed, std::ios::binary | std::ios::trunc) << strBytes;
       },
       "other bytes"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.szFault);
    TempDir copy;
    fs::copy(root(), copy.path(), fs::copy_options::recursive);
    const fs::path source = copy.path() / fs::relative(SourceFile(c.nFile), root());
    const fs::path installed = copy.path() / fs::relative(InstalledFile(c.nFile), root());
    c.fnFault(source, installed);
    const std::optional<std::string> difference = FirstDifference(copy.path() / "source", copy.path() / "installed");
    ASSERT_TRUE(difference.has_value());
    const std::string strInner = "d" + std::to_string(c.nFile % 7) + "/f" + std::to_string(c.nFile) + ".dat";
    EXPECT_EQ(difference->rfind(strInner + ": ", 0), 0u) << *difference;
    EXPECT_NE(difference->find(c.strExpected), std::string::npos) << *difference;
  }
}

}  // namespace
}  // namespace velmora_test
