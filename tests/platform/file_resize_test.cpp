/*
 * Resizes real files in a temporary folder and checks the bytes left, then checks the result and
 * reason text for paths that cannot be opened.
 */
#include "platform/file_resize.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class FileResizeTest : public velmora_test::TempDirTest {};

TEST_F(FileResizeTest, CutsAndExtendsInPlace) {
  const fs::path file = m_dir->WriteFile("data", "0123456789");
  std::string strCause;
  EXPECT_EQ(platform::EResizeFile::kResized, platform::ResizeFile(file.string(), 4, strCause));
  EXPECT_EQ("0123", velmora_test::ReadFile(file));
  EXPECT_EQ(platform::EResizeFile::kResized, platform::ResizeFile(file.string(), 6, strCause));
  // The cut to 4 dropped "456789", so growing to 6 adds two zero bytes; without the explicit
  // length the expected string would end before them.
  EXPECT_EQ(std::string("0123\0\0", 6), velmora_test::ReadFile(file));
  EXPECT_TRUE(strCause.empty());
}

TEST_F(FileResizeTest, FailuresTellTheSystemsReason) {
  const auto Why = [](int nError) { return std::error_code(nError, std::generic_category()).message(); };
  std::string strCause;
  EXPECT_EQ(platform::EResizeFile::kCannotOpen, platform::ResizeFile((root() / "missing").string(), 4, strCause));
  EXPECT_EQ(Why(ENOENT), strCause);
  EXPECT_FALSE(fs::exists(root() / "missing"));
  // A folder exists but refuses opening for writing, so EISDIR's text must replace the ENOENT text
  // still in strCause.
  EXPECT_EQ(platform::EResizeFile::kCannotOpen, platform::ResizeFile(root().string(), 4, strCause));
  EXPECT_EQ(Why(EISDIR), strCause);
}

}  // namespace
