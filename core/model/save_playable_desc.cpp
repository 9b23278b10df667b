/*
 * Turns a request to add a saved game into a JSON object and back, and answers whether a given
 * folder is one of those to keep. The sending side builds the object through the long constructor
 * and calls ToJSON; the receiving side starts from a default object and calls FromJSON. Both walk
 * the same SZ_ keys in the same order, so a field added to one has to be added to the other. Each
 * stops at its first failing step and returns false, so the result counts only when true comes
 * back.
 */
#include "core/model/save_playable_desc.h"

#include "common/fs/bw_fs.h"
#include "common/json/json_helpers.h"
#include "common/logging/verify.h"

// Four string parameters stand before the folder set and three after it, all of one type, so
// swapped arguments still compile; check the order at each call.
CSavePlayableDesc::CSavePlayableDesc(const CPlayableDesc& rPlayableDesc, const CBWString& rStrPlayableParams,
                                     const CBWString& rStrRunningPlayableHash,
                                     const CBWString& rStrSavedFromPlayableHash, const CBWString& rStrSaveLayerDir,
                                     const LayerDirSet& setLayerDirsToKeep, const CBWString& rStrLocale,
                                     const CBWString& rStrSaveName, const CBWString& rStrSaveDesc)
    : m_objPlayableDesc(rPlayableDesc),
      m_strPlayableParams(rStrPlayableParams),
      m_strRunningPlayableHash(rStrRunningPlayableHash),
      m_strSavedFromPlayableHash(rStrSavedFromPlayableHash),
      m_strSaveLayerDir(rStrSaveLayerDir),
      m_setLayerDirsToKeep(setLayerDirsToKeep),
      m_strLocale(rStrLocale),
      m_strSaveName(rStrSaveName),
      m_strSaveDesc(rStrSaveDesc) {}

// Compares with fs_equivalent one entry at a time instead of using the set's own find, which would
// match only identical text and miss a second spelling of the same folder. The cost is one
// comparison per entry until a match; an empty set gives false.
bool CSavePlayableDesc::KeepLayerDir(const CBWString& rStrDirectory) const {
  for (const CBWString& strLayerDirToKeep : m_setLayerDirsToKeep) {
    if (fs_equivalent(rStrDirectory, strLayerDirToKeep)) return true;
  }
  return false;
}

// Writes straight into the caller's object, so after a failure the keys set before it remain
// there.
bool CSavePlayableDesc::ToJSON(json::Object& rJSONObject) const {
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_PRODUCT, m_objPlayableDesc.GetProduct()))) return false;
  // Versions travel as text and FromJSON rebuilds them with the CVLVersion constructor, so
  // ToString has to produce text that constructor can read.
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_RELEASE, m_objPlayableDesc.GetRelease().ToString()))) {
    return false;
  }
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_PLAYABLE_OWNER, m_objPlayableDesc.GetOwner()))) return false;
  // The type goes out as text, not as its enum number, and FromString has to recognise that text
  // on the way back.
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_PLAYABLE_TYPE, ::ToString(m_objPlayableDesc.GetType())))) {
    return false;
  }
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_PLAYABLE_NAME, m_objPlayableDesc.GetName()))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_PLAYABLE_VERSION, m_objPlayableDesc.GetVersion().ToString()))) {
    return false;
  }
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_PLAYABLE_PARAMS, m_strPlayableParams))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_RUNNING_PLAYABLE_HASH, m_strRunningPlayableHash))) {
    return false;
  }
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_SAVED_FROM_PLAYABLE_HASH, m_strSavedFromPlayableHash))) {
    return false;
  }
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_SAVE_LAYER_DIR, m_strSaveLayerDir))) return false;

  // The array is filled locally and attached only once complete, so a failed element leaves no
  // partial list under the key. Element order follows the unordered set and carries no meaning; an
  // empty set still writes the key, with an empty array.
  json::Array jarrLayerDirsToKeep;
  for (auto itLayerDirToKeep = m_setLayerDirsToKeep.begin(); itLayerDirToKeep != m_setLayerDirsToKeep.end();
       ++itLayerDirToKeep) {
    if (BW_CALL_FAILED(JSON_AddArrayElt(jarrLayerDirsToKeep, *itLayerDirToKeep))) return false;
  }
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_LAYER_DIRS_TO_KEEP, jarrLayerDirsToKeep))) return false;

  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_LOCALE, m_strLocale))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_SAVE_NAME, m_strSaveName))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_SAVE_DESC, m_strSaveDesc))) return false;
  return true;
}

bool CSavePlayableDesc::FromJSON(const json::Object& rJSONObject, CBWString* pStrError) {
  // The six descriptor values are read into locals first, so a failure among them, or an unusable
  // type, leaves the whole object as it was.
  CBWString strProduct;
  CBWString strRelease;
  CBWString strOwner;
  CBWString strType;
  CBWString strName;
  CBWString strVersion;
  if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_PRODUCT, strProduct, pStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_RELEASE, strRelease, pStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_PLAYABLE_OWNER, strOwner, pStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_PLAYABLE_TYPE, strType, pStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_PLAYABLE_NAME, strName, pStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_PLAYABLE_VERSION, strVersion, pStrError))) return false;

  const PlayableType eType = FromString(strType);
  // PLAYABLE_TYPE_COUNT is refused as a type before the descriptor is built from it.
  if (BW_CHECK_FAILED(eType != PLAYABLE_TYPE_COUNT)) return false;
  // The third argument stays empty because no key supplies a value for it.
  m_objPlayableDesc =
      CPlayableDesc(strProduct, CVLVersion(strRelease), CBWString(), strOwner, eType, strName, CVLVersion(strVersion));

  if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_PLAYABLE_PARAMS, m_strPlayableParams, pStrError))) {
    return false;
  }
  if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_RUNNING_PLAYABLE_HASH, m_strRunningPlayableHash, pStrError))) {
    return false;
  }
  if (BW_CALL_FAILED(
          JSON_GetPropValue(rJSONObject, SZ_SAVED_FROM_PLAYABLE_HASH, m_strSavedFromPlayableHash, pStrError))) {
    return false;
  }
  if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_SAVE_LAYER_DIR, m_strSaveLayerDir, pStrError))) return false;

  json::Array jarrLayerDirsToKeep;
  if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_LAYER_DIRS_TO_KEEP, jarrLayerDirsToKeep, pStrError))) {
    return false;
  }
  for (size_t index = 0; index < jarrLayerDirsToKeep.size(); ++index) {
    CBWString strLayerDirToKeep;
    if (BW_CALL_FAILED(JSON_GetArrayElt(jarrLayerDirsToKeep, index, strLayerDirToKeep))) return false;
    // Repeated folder texts in the array collapse into one entry: an array of "a", "b", "a" adds
    // two folders.
    m_setLayerDirsToKeep.insert(strLayerDirToKeep);
  }

  if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_LOCALE, m_strLocale, pStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_SAVE_NAME, m_strSaveName, pStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_SAVE_DESC, m_strSaveDesc, pStrError))) return false;
  return true;
}

CBWString CSavePlayableDesc::ToDebugString() const {
  // The c_str() pointers taken from the temporary ToString() result stay valid until FormatString
  // returns, because temporaries live to the end of the full expression.
  return CBWString::FormatString("product=%s release=%s name=%s", m_objPlayableDesc.GetProduct().c_str(),
                                 m_objPlayableDesc.GetRelease().ToString().c_str(),
                                 m_objPlayableDesc.GetName().c_str());
}
