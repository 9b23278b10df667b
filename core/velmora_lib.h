// CVelmoraLib: the core library's set-up and clean-up for a process. InitLibrary runs once on
// the main thread before other threads start, CleanupLibrary once after they end.
//
// It lives in the core library (not in common) because it fills the core's type registries.
#pragma once

class CVelmoraLib {
 public:
  // Sets the networking kit up, then registers the librarian request types, the librarian
  // response types and the pocket-server command types. A failure is reported and stops at
  // that step; registrations made before it stay.
  static bool InitLibrary();
  // Unregisters the pocket-server command types, the librarian response types and the
  // librarian request types, in that order; a failed step is reported and the next runs
  // anyway. Always true.
  static bool CleanupLibrary();

  // Calls InitLibrary when made and CleanupLibrary when destroyed (failures are reported).
  class Scope {
   public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

  // Receives the text of each set-up and clean-up step as it runs (tests only; null to stop).
  using StepObserver = void (*)(const char* szStep);
  static void SetStepObserverForTesting(StepObserver pfObserver);
};
