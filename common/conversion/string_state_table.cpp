/*
 * Stores tests and states in the order they are added and hands out their positions as indices,
 * which the outcomes and the parser then use to refer to them.
 */
#include "common/conversion/string_state_table.h"

CStringStateTable::CStringStateTable(const CBWString& strName) : m_strName(strName) {}

CStringStateTable::~CStringStateTable() = default;

int CStringStateTable::AddTest(const CBWString& strName, TestFunction pfnTest) {
  m_vecTests.push_back(pfnTest);
  // Pushed together with the function so that one index fits both vectors.
  m_vecTestNames.push_back(strName);
  return static_cast<int>(m_vecTests.size()) - 1;
}

int CStringStateTable::AddState(std::unique_ptr<CStringState> upState) {
  m_vecStates.push_back(std::move(upState));
  // Outcomes name their next state by this index, so reordering the AddState calls redirects them.
  return static_cast<int>(m_vecStates.size()) - 1;
}

const CStringState* CStringStateTable::GetState(int nIndex) const {
  if (nIndex < 0 || nIndex >= GetStateCount()) return nullptr;
  return m_vecStates[static_cast<size_t>(nIndex)].get();
}

int CStringStateTable::FindTest(char ch) const {
  // Order matters: for a character that passes two tests, the earlier one wins. Null functions are
  // skipped.
  for (size_t i = 0; i < m_vecTests.size(); ++i)
    if (m_vecTests[i] != nullptr && m_vecTests[i](ch)) return static_cast<int>(i);
  return CStringState::DEFAULT_TEST;
}

CBWString CStringStateTable::GetTestName(int nTest) const {
  if (nTest < 0 || nTest >= GetTestCount()) return "Default";
  return m_vecTestNames[static_cast<size_t>(nTest)];
}
