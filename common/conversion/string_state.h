// CStringState: one state of a recognizer table, with one outcome per character test and a
// default outcome. Built once with its table and read-only afterwards, so any thread may read it.
#pragma once

#include <vector>

#include "common/conversion/string_state_outcome.h"
#include "common/text/bw_string.h"

class CStringState {
 public:
  // Test index that names the default outcome (no test matched, or the text ended).
  static constexpr int DEFAULT_TEST = -1;
  // A maximum of characters that sets no limit.
  static constexpr int NO_LIMIT = -1;

  // Every test's outcome starts as a copy of the default. A negative maximum means no limit.
  CStringState(const CBWString& strName, int nTests, int nMaxChars, const CStringStateOutcome& outcomeDefault);

  // False (with a report) for a test index out of range.
  bool SetOutcome(int nTest, const CStringStateOutcome& outcome);
  // The test's outcome; DEFAULT_TEST (or an index out of range, reported) gives the default.
  const CStringStateOutcome& GetOutcome(int nTest) const;

  const CBWString& GetName() const { return m_strName; }
  int GetMaxChars() const { return m_nMaxChars; }
  int GetTestCount() const { return m_nTests; }

 private:
  CBWString m_strName;
  int m_nMaxChars;
  int m_nTests;
  // One entry per test, then the default entry last.
  std::vector<CStringStateOutcome> m_vecOutcomes;
};
