// CExtension: module save operations. The module saves into a folder the caller made, then
// reports the new playable's parameters and clears the keep flag of every running layer
// folder the save no longer needs.
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/extension/extension.h"
#include "core/pocket/pocket_launch_data.h"

namespace {

// Drops the folders the module did not keep, walking from the last to the first.
template <typename TLayer>
void KeepLayers(const TLayer* arrLayers, CBWString::StringList& rVecLayerDirs) {
  // The test compares before it decrements, so the body sees size - 1 down to 0 and an empty list
  // never enters. Going backwards matters: an erase shifts just the entries already visited, so
  // arrLayers[i] and rVecLayerDirs[i] still name the same layer. With keep flags true, false,
  // true, index 1 is erased after index 2 was judged, and index 0 has not moved.
  for (size_t i = rVecLayerDirs.size(); i-- > 0;) {
    if (!arrLayers[i].m_bKeep) {
      BW_LOG(VELMORA, LVL_INFO, "Not keeping: %s", rVecLayerDirs[i].c_str());
      rVecLayerDirs.erase(rVecLayerDirs.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      BW_LOG(VELMORA, LVL_INFO, "Keeping: %s", rVecLayerDirs[i].c_str());
    }
  }
}

}  // namespace

// Hands back the module's own operation pointer, which GetSaveResults later takes as pvOperation;
// null means that no save was started. When both tables are set, interface 2 wins.
void* CExtension::Save(ExtServerPtr vxServer, const CBWString& rStrSaveFolder) {
  if (BW_IS_NULL_ARG(vxServer)) return nullptr;
  if (BW_IS_NULL(m_pVXFuncs || m_pVX2Funcs)) return nullptr;
  if (m_pVX2Funcs != nullptr) {
    if (BW_IS_NULL(m_pVX2Funcs->VX2_Save)) return nullptr;
    return m_pVX2Funcs->VX2_Save(static_cast<VX2Server>(vxServer), rStrSaveFolder.c_str());
  }
  if (BW_IS_NULL(m_pVXFuncs->VX_Save)) return nullptr;
  return m_pVXFuncs->VX_Save(static_cast<VXServer>(vxServer), rStrSaveFolder.GetWide().c_str());
}

// Tries three sources in order: the interface-2 slot, VX_GetSaveResultsV6, then the older
// VX_GetSaveResults. The folder list is filled before the module has answered, so both outputs
// count only when the result is true.
bool CExtension::GetSaveResults(ExtServerPtr vxServer, void* pvOperation, CBWString& rStrPlayableParams,
                                CBWString::StringList& rVecLayerDirs) {
  if (BW_IS_NULL_ARG(vxServer)) return false;
  if (BW_IS_NULL_ARG(pvOperation)) return false;
  if (BW_IS_NULL(m_pVXFuncs || m_pVX2Funcs)) return false;

  if (m_pVX2Funcs != nullptr) {
    if (BW_IS_NULL(m_pVX2Funcs->VX2_GetSaveResults)) return false;
    CExtPocket* pPocket = HelperVL2_GetServerPocket(static_cast<VX2Server>(vxServer));
    if (BW_IS_NULL(pPocket)) return false;
    const CPocketLaunchData* pLaunchData = pPocket->GetServerLaunchData();
    if (BW_IS_NULL(pLaunchData)) return false;
    rVecLayerDirs = pLaunchData->m_vecLayerDirs;
    std::unique_ptr<VX2SaveResultsLayer[]> arrLayers;
    if (!rVecLayerDirs.empty()) {
      // The nothrow form yields null for BW_CREATE_FAILED to catch instead of throwing. With no
      // layers the array stays null and the module is given a count of 0.
      arrLayers.reset(new (std::nothrow) VX2SaveResultsLayer[rVecLayerDirs.size()]);
      if (BW_CREATE_FAILED(arrLayers)) return false;
      // Each flag starts as true, so a layer the module does not touch is kept. The paths point
      // into the strings of rVecLayerDirs, which therefore must not change until the module call
      // is over.
      for (size_t i = 0; i < rVecLayerDirs.size(); ++i)
        arrLayers[i] = VX2SaveResultsLayer{const_cast<VX2Char*>(rVecLayerDirs[i].c_str()), true};
    }
    VX2SaveResults objSaveResults{nullptr, static_cast<uint32_t>(rVecLayerDirs.size()), arrLayers.get()};
    if (BW_CALL_FAILED(m_pVX2Funcs->VX2_GetSaveResults(static_cast<VX2Server>(vxServer), pvOperation, &objSaveResults)))
      return false;
    // The parameters start as null, so a module that reports success without setting them is still
    // treated as a failure.
    if (BW_IS_NULL(objSaveResults.m_szPlayableParams)) return false;
    rStrPlayableParams = Helper_ToCBWString(objSaveResults.m_szPlayableParams);
    VL2_FreeString(nullptr, objSaveResults.m_szPlayableParams);
    // KeepLayers erases strings that m_szLayerPath points to; that works because it reads just
    // m_bKeep from the records.
    if (arrLayers) KeepLayers(arrLayers.get(), rVecLayerDirs);
    return true;
  }

  CExtPocket* pPocket = Helper_GetServerPocket(static_cast<VXServer>(vxServer));
  if (BW_IS_NULL(pPocket)) return false;
  const CPocketLaunchData* pLaunchData = pPocket->GetServerLaunchData();
  if (BW_IS_NULL(pLaunchData)) return false;

  if (m_pVXFuncs->VX_GetSaveResultsV6 != nullptr) {
    rVecLayerDirs = pLaunchData->m_vecLayerDirs;
    // Owns the wide paths for the length of the module call. It is filled completely before
    // pointers are taken from it, since a growing vector could move its strings and leave the
    // records pointing at old buffers.
    std::vector<std::wstring> vecWide;
    vecWide.reserve(rVecLayerDirs.size());
    for (const CBWString& strDir : rVecLayerDirs) vecWide.push_back(strDir.GetWide());
    std::unique_ptr<VXSaveResultsLayerV6[]> arrLayers;
    if (!rVecLayerDirs.empty()) {
      arrLayers.reset(new (std::nothrow) VXSaveResultsLayerV6[rVecLayerDirs.size()]);
      if (BW_CREATE_FAILED(arrLayers)) return false;
      for (size_t i = 0; i < vecWide.size(); ++i) arrLayers[i] = VXSaveResultsLayerV6{vecWide[i].data(), true};
    }
    VXSaveResultsV6 objSaveResults{nullptr, static_cast<uint32_t>(rVecLayerDirs.size()), arrLayers.get()};
    if (BW_CALL_FAILED(m_pVXFuncs->VX_GetSaveResultsV6(static_cast<VXServer>(vxServer), pvOperation, &objSaveResults)))
      return false;
    if (BW_IS_NULL(objSaveResults.m_szPlayableParams)) return false;
    rStrPlayableParams = Helper_ToCBWString(objSaveResults.m_szPlayableParams);
    VL_FreeString(nullptr, objSaveResults.m_szPlayableParams);
    if (arrLayers) KeepLayers(arrLayers.get(), rVecLayerDirs);
    return true;
  }

  // This slot returns parameters but no keep flags, so the folder list is worked out here from the
  // running playable's type.
  if (m_pVXFuncs->VX_GetSaveResults != nullptr) {
    VXChar* szParameters = m_pVXFuncs->VX_GetSaveResults(static_cast<VXServer>(vxServer), pvOperation);
    if (BW_IS_NULL(szParameters)) return false;
    rStrPlayableParams = Helper_ToCBWString(szParameters);
    VL_FreeString(nullptr, szParameters);
    rVecLayerDirs = pLaunchData->m_vecLayerDirs;
    // A running save with folders S, A, B reports A, B; another type of playable reports its list
    // whole.
    const PlayableType eType = pPocket->GetPlayableType();
    if (eType == PLAYABLE_TYPE_SAVE || eType == PLAYABLE_TYPE_AUTO_SAVE) {
      // The running save's own layer comes first; the new save replaces it.
      if (!rVecLayerDirs.empty())
        rVecLayerDirs.erase(rVecLayerDirs.begin());
      else
        BW_LOG(VELMORA, LVL_ERROR, "The loaded playable is a save but it has no layers!");
    }
    return true;
  }
  BW_LOG(VELMORA, LVL_ERROR, "Extension didn't implement any function to look up save results.");
  return false;
}

// The result is the module's own answer; false also covers a missing table or slot.
bool CExtension::NotifySaveFinished(ExtServerPtr vxServer, int nSaveID, ExtSaveResult eResult) {
  if (BW_IS_NULL_ARG(vxServer)) return false;
  if (BW_IS_NULL(m_pVXFuncs || m_pVX2Funcs)) return false;
  if (m_pVX2Funcs != nullptr) {
    if (BW_IS_NULL(m_pVX2Funcs->VX2_NotifySaveFinished)) return false;
    return m_pVX2Funcs->VX2_NotifySaveFinished(static_cast<VX2Server>(vxServer), nSaveID, eResult);
  }
  if (BW_IS_NULL(m_pVXFuncs->VX_NotifySaveFinished)) return false;
  return m_pVXFuncs->VX_NotifySaveFinished(static_cast<VXServer>(vxServer), nSaveID, eResult);
}
