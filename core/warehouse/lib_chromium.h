// CLibChromium: the networking kit's once-per-process set-up, which the core library needs
// before it registers anything. Thread-safe.
#pragma once

class CLibChromium {
 public:
  // Sets the networking kit up on the first call and answers whether that worked; every
  // later call gives the same answer. The set-up is undone at process exit.
  static bool VerifyInitialized();

  // Makes VerifyInitialized answer false while set, as a failed set-up would (tests only).
  static void SimulateSetUpFailureForTesting(bool bFail);
};
