// CStringStateOutcome: what a recognizer state does with a character that passed a test.
// A plain value; any thread.
#pragma once

struct CStringStateOutcome {
  // The next-state index that ends recognition.
  static constexpr int FINISH = -1;

  constexpr CStringStateOutcome() = default;
  constexpr CStringStateOutcome(int nNextState, bool bAccept) : m_nNextState(nNextState), m_bAccept(bAccept) {}

  constexpr bool IsFinish() const { return m_nNextState == FINISH; }

  // Index of the state to go to (the current one to consume and stay), or FINISH.
  int m_nNextState = FINISH;
  // On FINISH: whether the text read so far is accepted.
  bool m_bAccept = false;
};

// The two ends every table uses: stop and refuse, stop and accept what was read.
inline constexpr CStringStateOutcome kStringStateReject(CStringStateOutcome::FINISH, false);
inline constexpr CStringStateOutcome kStringStateAccept(CStringStateOutcome::FINISH, true);
