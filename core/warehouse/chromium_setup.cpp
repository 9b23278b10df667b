#include "core/warehouse/chromium_setup.h"

// Resolution reads the proxy environment synchronously, so a thread needs no loop of its own.
bool CChromiumSetup::InitThread() { return true; }
bool CChromiumSetup::CleanupThread() { return true; }
bool CChromiumSetup::PollThread() { return true; }
