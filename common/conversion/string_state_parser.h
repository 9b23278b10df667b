// CStringStateParser: runs a recognizer table over a text to measure its leading match.
// Built on the stack for one use; it holds the table (not owned) and nothing else, so parsers
// on several threads may share one table.
#pragma once

#include "common/conversion/string_state_table.h"
#include "common/text/bw_string.h"

class CStringStateParser {
 public:
  explicit CStringStateParser(const CStringStateTable* pTable) : m_pTable(pTable) {}

  // Length of the prefix of the text that the table accepts, or 0 when it rejects.
  int TestString(const CBWString& strText) const;

 private:
  struct Position;
  // Applies the outcome of one test to the state at the position; false when recognition ends.
  bool Apply(int nTest, Position& pos) const;

  const CStringStateTable* m_pTable;
};
