/*
 * Walks a text through a state table character by character. TestString finds the first test a
 * character passes and hands its index to Apply, which moves between states until one consumes the
 * character or recognition finishes. Both work on one Position, which lives for a single call.
 * With the float table, "1.5x" stops at 'x' and gives 3.
 */
#include "common/conversion/string_state_parser.h"

#include "common/logging/log.h"
#include "common/logging/verify.h"

struct CStringStateParser::Position {
  const CStringState* pState = nullptr;
  int nEntered = 0;   // index of pState
  int nConsumed = 0;  // characters consumed in pState
  size_t nPos = 0;
  bool bAccepted = false;
};

int CStringStateParser::TestString(const CBWString& strText) const {
  if (BW_IS_NULL(m_pTable)) return 0;
  Position pos;
  pos.pState = m_pTable->GetState(0);
  if (BW_IS_NULL(pos.pState)) return 0;
  BW_LOG_DEBUG(BWCOMMON, "-------------");
  BW_LOG_DEBUG(BWCOMMON, "Parsing \"%s\" using table %s", strText.c_str(), m_pTable->GetName().c_str());

  for (;;) {
    // The text ran out without a finishing outcome, so the current state's default decides whether
    // stopping here is acceptable.
    if (pos.nPos == strText.length()) {
      BW_LOG_DEBUG(BWCOMMON, "Found end while in state %s", pos.pState->GetName().c_str());
      pos.bAccepted = pos.pState->GetOutcome(CStringState::DEFAULT_TEST).m_bAccept;
      break;
    }
    int nTest = m_pTable->FindTest(strText[pos.nPos]);
    // Counts the character before it is judged; Apply takes it back when the outcome is a finish.
    ++pos.nPos;
    BW_LOG_DEBUG(BWCOMMON, "Using outcome of test %s", m_pTable->GetTestName(nTest).c_str());
    if (!Apply(nTest, pos)) break;
  }

  if (!pos.bAccepted) {
    BW_LOG_DEBUG(BWCOMMON, "Failure");
    return 0;
  }
  BW_LOG_DEBUG(BWCOMMON, "Success: %s", strText.substr(0, pos.nPos).c_str());
  return static_cast<int>(pos.nPos);
}

bool CStringStateParser::Apply(int nTest, Position& pos) const {
  // A table whose states hand a character back and forth without consuming it would loop
  // for ever; more hops than states can only be such a cycle.
  int nHops = 0;
  for (;;) {
    const CStringStateOutcome& outcome = pos.pState->GetOutcome(nTest);
    if (outcome.IsFinish()) {
      BW_LOG_DEBUG(BWCOMMON, "Hit finish in state %s", pos.pState->GetName().c_str());
      pos.bAccepted = outcome.m_bAccept;
      --pos.nPos;  // the character is not part of the match
      return false;
    }
    // A state that names itself consumes the character. Any other target is entered first and
    // judges the same character again.
    if (outcome.m_nNextState == pos.nEntered) break;
    const CStringState* pNext = m_pTable->GetState(outcome.m_nNextState);
    // The hop count starts afresh for each character: with 7 states, the eighth hop is refused.
    if (BW_IS_NULL(pNext) || BW_CHECK_FAILED(++nHops <= m_pTable->GetStateCount())) {
      pos.bAccepted = false;
      return false;
    }
    BW_LOG_DEBUG(BWCOMMON, "Transitioning from %s to %s", pos.pState->GetName().c_str(), pNext->GetName().c_str());
    pos.pState = pNext;
    pos.nEntered = outcome.m_nNextState;
    // The character limit applies per stay in a state, so entering one restarts its count.
    pos.nConsumed = 0;
  }

  BW_LOG_DEBUG(BWCOMMON, "Moving position in state %s", pos.pState->GetName().c_str());
  ++pos.nConsumed;
  // With a maximum of 1, the second character consumed in the same stay rejects the whole text,
  // not just the excess.
  if (pos.pState->GetMaxChars() >= 0 && pos.nConsumed > pos.pState->GetMaxChars()) {
    pos.bAccepted = false;
    return false;
  }
  return true;
}
