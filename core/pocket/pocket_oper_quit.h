// CPocketOperQuit: the queued operation that asks a pocket's module client and server to
// stop when the module wants to; it does not wait for the stop. Runs on the pocket's queue.
#pragma once

#include "common/util/velmora_operation.h"
#include "core/pocket/pocket.h"

class CPocketOperQuit : public CVelmoraOperation {
 public:
  explicit CPocketOperQuit(CPocketPtr spPocket) : m_spPocket(std::move(spPocket)) {}
  bool Perform() override;

 protected:
  ~CPocketOperQuit() override = default;

 private:
  CPocketPtr m_spPocket;
};
