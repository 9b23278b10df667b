// Test-side control of a test game module: opens the module library (it stays loaded while
// this object lives, so its settings and journal survive the host's loads and releases),
// configures it and reads its journal.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dynamic_library.h"
#include "tests/support/test_modules/test_module.h"

namespace velmora_test {

class TestModule {
 public:
  explicit TestModule(const std::string& strPath) : m_strPath(strPath) {
    std::string strError;
    m_hLibrary = platform::OpenLibrary(strPath, strError);
    EXPECT_NE(m_hLibrary, nullptr) << strPath << ": " << strError;
    m_pfConfigure =
        reinterpret_cast<FPtr_VXTest_Configure>(platform::FindLibrarySymbol(m_hLibrary, "VXTest_Configure"));
    m_pfCopyJournal =
        reinterpret_cast<FPtr_VXTest_CopyJournal>(platform::FindLibrarySymbol(m_hLibrary, "VXTest_CopyJournal"));
    EXPECT_NE(m_pfConfigure, nullptr);
    EXPECT_NE(m_pfCopyJournal, nullptr);
    Configure("");
  }
  ~TestModule() {
    std::string strError;
    platform::CloseLibrary(m_hLibrary, strError);
  }
  TestModule(const TestModule&) = delete;
  TestModule& operator=(const TestModule&) = delete;

  const std::string& Path() const { return m_strPath; }

  // Resets the module and applies the settings (see test_module.h).
  void Configure(const std::string& strConfig) {
    if (m_pfConfigure != nullptr) m_pfConfigure(strConfig.c_str());
  }

  std::vector<std::string> Journal() const {
    if (m_pfCopyJournal == nullptr) return {};
    std::string strJournal(m_pfCopyJournal(nullptr, 0) + 1, '\0');
    m_pfCopyJournal(strJournal.data(), strJournal.size());
    strJournal.resize(strJournal.size() - 1);
    return SplitLines(strJournal);
  }

  // How many journal lines start with the call's name (followed by the end or a space).
  size_t Count(const std::string& strCall) const { return CountIn(Journal(), strCall); }

  static std::vector<std::string> SplitLines(const std::string& strText) {
    std::vector<std::string> vecLines;
    std::istringstream stream(strText);
    for (std::string strLine; std::getline(stream, strLine);) vecLines.push_back(strLine);
    return vecLines;
  }
  static size_t CountIn(const std::vector<std::string>& vecLines, const std::string& strCall) {
    return static_cast<size_t>(std::count_if(vecLines.begin(), vecLines.end(), [&](const std::string& strLine) {
      return strLine == strCall || strLine.rfind(strCall + " ", 0) == 0;
    }));
  }

 private:
  std::string m_strPath;
  platform::LibraryHandle m_hLibrary = nullptr;
  FPtr_VXTest_Configure m_pfConfigure = nullptr;
  FPtr_VXTest_CopyJournal m_pfCopyJournal = nullptr;
};

}  // namespace velmora_test
