// CSaveLayerGrace: the rule by which a layer that only saves keep outlives a passing absence
// of its saves. A saves folder moved away for a moment, emptied, or a save's folder away,
// looks the same to one look as saves the player deleted; so a look that finds no save
// needing such a layer deletes nothing: the layer is marked in the grace ledger beside
// product.xml (CSaveLayerGraceLedger) with the time a look first found it so, and it goes
// only at a look after that mark has grown older than the grace (14 days unless the service
// is told otherwise), as git keeps an unreachable object two weeks before it prunes it. A
// look that finds a save needing the layer again drops its mark. A mark in the future (the
// clock was put back) never runs out: it counts as made now. With no grace at all (0) a
// layer goes at the first look that finds no save needing it.
//
// A plain value made for one look; main thread (CLibrarianProduct records what it decides).
#pragma once

#include <cstdint>
#include <set>

#include "core/product_folder/save_layer_grace_ledger.h"

class CSaveLayerGrace {
 public:
  using Layer = CSaveLayerGraceLedger::Layer;

  // The ledger as read, the time now (UTC seconds since 1970) and the grace in seconds.
  CSaveLayerGrace(CSaveLayerGraceLedger objMarks, int64_t nNow, int64_t nGraceSeconds);

  // Whether the layer, one that no save found needs, is kept by this look: true unless its
  // mark is older than the grace (a layer with no mark gets one now).
  bool Holds(const Layer& rLayer) const;
  // The ledger after a look that found no save needing the layers of setUnneeded: each of
  // them that the grace holds keeps its mark (a new one, and one in the future, made now);
  // every other mark goes: its layer is needed again, no longer one only saves keep, or its
  // grace has run out.
  CSaveLayerGraceLedger After(const std::set<Layer>& setUnneeded) const;

 private:
  // The mark the layer has after this look: its own, or now for a new one or one in the
  // future.
  int64_t MarkNow(const Layer& rLayer) const;

  CSaveLayerGraceLedger m_objMarks;
  int64_t m_nNow;
  int64_t m_nGraceSeconds;
};
