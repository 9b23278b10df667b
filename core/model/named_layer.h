// CNamedLayer: binds a name such as "Bin" to a shared layer, so that releases and
// playables that use the same content share one CLayer.
//
// Used by one thread at a time, with the product tree that holds it. Held by
// CNamedLayerPtr; it shares (does not own alone) its layer.
#pragma once

#include <memory>

#include "common/text/bw_string.h"
#include "core/model/layer.h"

class CNamedLayer;
using CNamedLayerPtr = std::shared_ptr<CNamedLayer>;

class CNamedLayer {
 public:
  CNamedLayer(const CBWString& strName, const CLayerPtr& spLayer);
  CNamedLayer(const CNamedLayer&) = delete;
  CNamedLayer& operator=(const CNamedLayer&) = delete;

  // An empty pointer (with a report) for a null layer.
  static CNamedLayerPtr Create(const CBWString& strName, const CLayerPtr& spLayer);

  // The bound layer's hash; the empty text (with a report) when no layer is bound.
  const CBWString& GetHash() const;
  bool SetLayer(const CLayerPtr& spLayer);
  // Re-binds to an existing layer with the same hash, directory and explicit flag, so
  // that releases share one layer object; false, without a change, otherwise.
  bool ValidateAndUpdateLayer(const CLayerPtr& spExistingLayer);

  const CBWString& GetName() const { return m_strName; }
  const CLayerPtr& GetLayer() const { return m_spLayer; }

 private:
  CBWString m_strName;
  CLayerPtr m_spLayer;
};
