// Small builders for content-model trees in tests.
#pragma once

#include <memory>
#include <string>

#include "core/model/layer.h"
#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"

namespace velmora_test {

// A 64-character hash made of one repeated hex digit.
inline CBWString Hash64(char ch) { return CBWString(64, ch); }

// Calls the constructor directly instead of CLayer::CreateFromHash, which returns null for a hash
// that is not 64 lowercase hexadecimal characters.
inline CLayerPtr MakeLayer(const CBWString& strHash, const CBWString& strDir = CBWString(), bool bExplicit = false) {
  return std::make_shared<CLayer>(strDir, strHash, 0, bExplicit);
}

// Null when spLayer is null, since CNamedLayer::Create refuses to bind a name to no layer.
inline CNamedLayerPtr MakeNamedLayer(const CBWString& strName, const CLayerPtr& spLayer) {
  return CNamedLayer::Create(strName, spLayer);
}

// A non-null result is a release that spProduct has accepted: failed creation and a refused add
// both give null.
inline CReleasePtr AddRelease(const CProductPtr& spProduct, const char* szVersion) {
  CReleasePtr spRelease = CRelease::Create(spProduct, CVLVersion(szVersion), false);
  if (spRelease && !spProduct->AddRelease(spRelease)) return nullptr;
  return spRelease;
}

// Null means that creation failed and AddPlayable was not called. Otherwise spRelease is
// dereferenced, so it must not be null.
inline CPlayablePtr AddPlayable(const CReleasePtr& spRelease, const CBWString& strHash, const CBWString& strName,
                                const char* szVersion = "1.0", PlayableType eType = PLAYABLE_TYPE_STANDARD,
                                const CBWString& strOwner = "owner") {
  CPlayablePtr spPlayable = CPlayable::Create(spRelease, strHash, strName, CVLVersion(szVersion), strOwner, eType);
  if (spPlayable) spRelease->AddPlayable(spPlayable);
  return spPlayable;
}

}  // namespace velmora_test
