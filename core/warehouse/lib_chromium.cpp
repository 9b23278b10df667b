/*
 * Answers whether networking is ready by asking the platform layer, unless a test switch forces a
 * failure.
 */
#include "core/warehouse/lib_chromium.h"

#include <atomic>

#include "platform/network_setup.h"

namespace {
std::atomic<bool> g_bSimulateFailure{false};
}

bool CLibChromium::VerifyInitialized() {
  if (g_bSimulateFailure) return false;
  return platform::SetUpNetworking();
}

void CLibChromium::SimulateSetUpFailureForTesting(bool bFail) { g_bSimulateFailure = bFail; }
