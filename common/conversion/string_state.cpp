/*
 * Keeps a state's outcomes in one vector, with the default in the extra last slot, so lookups that
 * match no test still have an answer.
 */
#include "common/conversion/string_state.h"

#include "common/logging/verify.h"

// With 4 tests the vector gets 5 entries: 0 to 3 for the tests, 4 for the default.
CStringState::CStringState(const CBWString& strName, int nTests, int nMaxChars,
                           const CStringStateOutcome& outcomeDefault)
    : m_strName(strName),
      m_nMaxChars(nMaxChars),
      m_nTests(nTests < 0 ? 0 : nTests),
      m_vecOutcomes(static_cast<size_t>(m_nTests) + 1, outcomeDefault) {}

bool CStringState::SetOutcome(int nTest, const CStringStateOutcome& outcome) {
  if (BW_CHECK_FAILED(nTest >= DEFAULT_TEST && nTest < m_nTests)) return false;
  if (nTest == DEFAULT_TEST) {
    // Changes the default slot alone; tests filled from the old default keep their copies.
    m_vecOutcomes.back() = outcome;
    return true;
  }
  m_vecOutcomes[static_cast<size_t>(nTest)] = outcome;
  return true;
}

const CStringStateOutcome& CStringState::GetOutcome(int nTest) const {
  if (nTest == DEFAULT_TEST) return m_vecOutcomes.back();
  if (BW_CHECK_FAILED(nTest >= 0 && nTest < m_nTests)) return m_vecOutcomes.back();
  return m_vecOutcomes[static_cast<size_t>(nTest)];
}
