// The saves of a product: loading one save playable on demand.
#include "common/logging/verify.h"
#include "core/model/product.h"

bool CProduct::LoadSavePlayableFromHash(const CBWString& rStrPlayableHash) {
  if (BW_CHECK_FAILED(m_bIsLoaded)) return false;
  if (BW_CHECK_FAILED(!rStrPlayableHash.empty())) return false;
  // Only a product loaded from its document has a saves folder to read; loading is not
  // part of this library yet, so no product gets this far.
  return false;
}

// Saves and mods kept outside the product document are not read yet: loading only records
// that it was asked for, so a product holds what its product document holds.
bool CProduct::LoadSaves() {
  if (BW_CHECK_FAILED(m_bIsLoaded)) return false;
  m_bSavesLoaded = true;
  return true;
}

bool CProduct::LoadMods() {
  if (BW_CHECK_FAILED(m_bIsLoaded)) return false;
  m_bModsLoaded = true;
  return true;
}
