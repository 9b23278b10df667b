/*
 * Binds a name to a shared layer and lets the binding move to another layer object later. Create
 * and both re-binding calls refuse a null layer, while GetHash copes with one, since the
 * constructor takes any pointer.
 */
#include "core/model/named_layer.h"

#include "common/logging/verify.h"

CNamedLayer::CNamedLayer(const CBWString& strName, const CLayerPtr& spLayer) : m_strName(strName), m_spLayer(spLayer) {}

CNamedLayerPtr CNamedLayer::Create(const CBWString& strName, const CLayerPtr& spLayer) {
  if (BW_IS_NULL_ARG(spLayer)) return nullptr;
  CNamedLayerPtr spNamedLayer = std::make_shared<CNamedLayer>(strName, spLayer);
  if (BW_CREATE_FAILED(spNamedLayer)) return nullptr;
  return spNamedLayer;
}

const CBWString& CNamedLayer::GetHash() const {
  if (BW_IS_NULL(m_spLayer)) return CBWString::STR_EMPTY;
  return m_spLayer->GetHash();
}

bool CNamedLayer::SetLayer(const CLayerPtr& spLayer) {
  if (BW_IS_NULL_ARG(spLayer)) return false;
  m_spLayer = spLayer;
  return true;
}

bool CNamedLayer::ValidateAndUpdateLayer(const CLayerPtr& spExistingLayer) {
  if (BW_IS_NULL(m_spLayer)) return false;
  if (BW_IS_NULL_ARG(spExistingLayer)) return false;
  // All three must match before the pointer is swapped, so the name keeps its content and place
  // and only the layer object changes.
  const bool bSame = spExistingLayer->GetHash() == m_spLayer->GetHash() &&
                     spExistingLayer->GetLayerDir() == m_spLayer->GetLayerDir() &&
                     spExistingLayer->IsExplicitDir() == m_spLayer->IsExplicitDir();
  if (!bSame) return false;
  m_spLayer = spExistingLayer;
  return true;
}
