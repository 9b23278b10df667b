/*
 * Works out which unneeded layers stay and what the next ledger holds. Holds and After both take
 * the mark from MarkNow, so they agree.
 */
#include "core/librarian/save_layer_grace.h"

#include <utility>

CSaveLayerGrace::CSaveLayerGrace(CSaveLayerGraceLedger objMarks, int64_t nNow, int64_t nGraceSeconds)
    : m_objMarks(std::move(objMarks)), m_nNow(nNow), m_nGraceSeconds(nGraceSeconds) {}

int64_t CSaveLayerGrace::MarkNow(const Layer& rLayer) const {
  int64_t nSince = 0;
  if (!m_objMarks.FindMark(rLayer, nSince) || nSince > m_nNow) return m_nNow;
  return nSince;
}

// With now 1000 and a grace of 100, a mark of 901 holds and one of 900 does not.
bool CSaveLayerGrace::Holds(const Layer& rLayer) const { return m_nNow - MarkNow(rLayer) < m_nGraceSeconds; }

CSaveLayerGraceLedger CSaveLayerGrace::After(const std::set<Layer>& setUnneeded) const {
  CSaveLayerGraceLedger objAfter;
  for (const Layer& rLayer : setUnneeded)
    if (Holds(rLayer)) objAfter.SetMark(rLayer, MarkNow(rLayer));
  return objAfter;
}
