/*
 * Brings the core library up in a fixed order and empties its type registries in reverse. Each
 * step is announced to an optional observer just before it runs, so a failing step is announced
 * too. Set-up stops at the first failure while clean-up carries on, and Scope ties the pair to an
 * object's lifetime.
 */
#include "core/velmora_lib.h"

#include "common/logging/verify.h"
#include "core/pocket/pocket_server_command_type.h"
#include "core/protocol/librarian_request_type.h"
#include "core/protocol/librarian_response_type.h"
#include "core/warehouse/lib_chromium.h"

namespace {

// A plain pointer without synchronisation, so it must not be changed while another thread runs a
// step.
CVelmoraLib::StepObserver g_pfStepObserver = nullptr;

void Observe(const char* szStep) {
  if (g_pfStepObserver != nullptr) g_pfStepObserver(szStep);
}

}  // namespace

bool CVelmoraLib::InitLibrary() {
  Observe("CLibChromium::VerifyInitialized()");
  if (BW_CHECK_FAILED(CLibChromium::VerifyInitialized())) return false;
  Observe("CLibrarianRequestType::RegisterAllTypes()");
  if (BW_CALL_FAILED(CLibrarianRequestType::RegisterAllTypes())) return false;
  Observe("CLibrarianResponseType::RegisterAllTypes()");
  if (BW_CALL_FAILED(CLibrarianResponseType::RegisterAllTypes())) return false;
  Observe("CPocketServerCommandType::RegisterAllTypes()");
  if (BW_CALL_FAILED(CPocketServerCommandType::RegisterAllTypes())) return false;
  return true;
}

bool CVelmoraLib::CleanupLibrary() {
  Observe("CPocketServerCommandType::UnregisterAllTypes()");
  // The result is not acted on, so a failure here does not leave the other two registries filled.
  BW_CALL_FAILED(CPocketServerCommandType::UnregisterAllTypes());
  Observe("CLibrarianResponseType::UnregisterAllTypes()");
  BW_CALL_FAILED(CLibrarianResponseType::UnregisterAllTypes());
  Observe("CLibrarianRequestType::UnregisterAllTypes()");
  BW_CALL_FAILED(CLibrarianRequestType::UnregisterAllTypes());
  return true;
}

void CVelmoraLib::SetStepObserverForTesting(StepObserver pfObserver) { g_pfStepObserver = pfObserver; }

// The result cannot reach the owner of the Scope, and the destructor runs the full clean-up even
// after a failed set-up.
CVelmoraLib::Scope::Scope() { BW_CALL_FAILED(InitLibrary()); }

CVelmoraLib::Scope::~Scope() { BW_CALL_FAILED(CleanupLibrary()); }
