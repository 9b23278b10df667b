// CStringStateTable: the character tests and states of a recognizer; the first state added
// is the start state. Built once (tables are statics) and read-only afterwards, so one table
// serves every thread. The table owns its states.
#pragma once

#include <memory>
#include <vector>

#include "common/conversion/string_state.h"
#include "common/text/bw_string.h"

class CStringStateTable {
 public:
  using TestFunction = bool (*)(char);

  explicit CStringStateTable(const CBWString& strName);
  virtual ~CStringStateTable();
  CStringStateTable(const CStringStateTable&) = delete;
  CStringStateTable& operator=(const CStringStateTable&) = delete;

  // Returns the new test's index.
  int AddTest(const CBWString& strName, TestFunction pfnTest);
  // Takes ownership; returns the new state's index.
  int AddState(std::unique_ptr<CStringState> upState);

  const CBWString& GetName() const { return m_strName; }
  int GetTestCount() const { return static_cast<int>(m_vecTests.size()); }
  int GetStateCount() const { return static_cast<int>(m_vecStates.size()); }
  // Null for an index out of range.
  const CStringState* GetState(int nIndex) const;
  // Index of the first test (in table order) that the character passes, or -1.
  int FindTest(char ch) const;
  // The test's name, "Default" for -1.
  CBWString GetTestName(int nTest) const;

 private:
  CBWString m_strName;
  std::vector<std::unique_ptr<CStringState>> m_vecStates;
  std::vector<TestFunction> m_vecTests;
  std::vector<CBWString> m_vecTestNames;  // parallel to m_vecTests
};
