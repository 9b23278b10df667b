#include "core/content_files/pocket_desc.h"

#include <cstdlib>
#include <new>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/model/content_locator.h"
#include "core/model/content_path.h"
#include "core/model/product.h"
#include "core/model/system_content_roots.h"

namespace {

// CProduct::GetSystemProductFile over a locator built from the system content roots as
// they are now: the process-wide locator keeps the roots that existed at its first use,
// and a page may name a product after its root was made.
bool GetSystemProductFile(const CBWString& rStrProduct, CBWString& rStrProductFile) {
  // The page names the product: its name becomes a folder name, so it must be exactly one.
  if (!IsSafeFolderName(rStrProduct)) {
    BW_LOG_ERROR(VELMORA, "Product name '%s' is not a single folder name", rStrProduct.c_str());
    return false;
  }
  CContentLocator objContentLocator;
  for (const CBWString& strRoot : CSystemContentRoots::GetSystemContentRoots()) {
    if (fs_exists(strRoot)) objContentLocator.AddContentDirectory(strRoot);
  }
  return CProduct::GetProductFile(objContentLocator, rStrProduct, rStrProductFile);
}

}  // namespace

CPocketDescPtr CPocketDesc::Create() { return CPocketDescPtr(new (std::nothrow) CPocketDesc()); }

bool CPocketDesc::SetRelease(const CBWString& rStrProductFile, const CBWString& rStrProduct,
                             const CBWString& rStrRelease) {
  m_strProductFile = rStrProductFile;
  if (m_strProductFile.empty() && !GetSystemProductFile(rStrProduct, m_strProductFile)) {
    BW_REPORT(ReportCallFailed, "CProduct::GetSystemProductFile(rStrProduct, m_strProductFile)");
    return false;
  }
  m_strProduct = rStrProduct;
  m_objRelease = CVLVersion(rStrRelease);
  return true;
}

bool CPocketDesc::SetPlayableRef(const CBWString& rStrHash) {
  if (m_spPlayableRef != nullptr) {
    BW_REPORT(ReportCheckFailed, "m_spPlayableRef == __null");
    return false;
  }
  m_spPlayableRef = CPlayableRef_Hash::Create(rStrHash);
  if (BW_CREATE_FAILED(m_spPlayableRef)) return false;
  return true;
}

bool CPocketDesc::SetPlayableRef(const CBWString& rStrOwner, PlayableType eType, const CBWString& rStrName,
                                 const CBWString& rStrVersion) {
  if (m_spPlayableRef != nullptr) {
    BW_REPORT(ReportCheckFailed, "m_spPlayableRef == __null");
    return false;
  }
  m_spPlayableRef = CPlayableRef_Name::Create(m_objRelease, rStrOwner, eType, rStrName, CVLVersion(rStrVersion));
  if (BW_CREATE_FAILED(m_spPlayableRef)) return false;
  return true;
}

bool CPocketDesc::SetOptions(const CBWString& rStrLocale, const CBWString& rStrServerAddress, int nServerPort,
                             const CBWString& rStrListenAddress, int nListenPort) {
  m_strLocale = rStrLocale;
  if (nServerPort < 0 || rStrServerAddress.empty()) {
    m_strServerAddress.clear();
    m_strListenAddress.clear();
  } else {
    // Joined without a format buffer, which would cut a long address and lose its port.
    m_strServerAddress = rStrServerAddress + ":" + CBWString::FormatString("%d", nServerPort);
    if (rStrListenAddress.empty())
      m_strListenAddress.clear();
    else
      m_strListenAddress =
          rStrListenAddress + ":" + CBWString::FormatString("%d", nListenPort < 0 ? nServerPort : nListenPort);
  }
  m_bHasOptions = true;
  return true;
}

bool CPocketDesc::GetListenAddressAndPort(CBWString& rStrAddress, int& rnPort) const {
  rStrAddress.clear();
  rnPort = -1;
  if (m_strServerAddress.empty()) return true;
  const CBWString::size_type nPosColon = m_strServerAddress.rfind(':');
  if (nPosColon == CBWString::npos) {
    BW_REPORT(ReportCheckFailed, "nPosColon != CBWString::npos");
    return false;
  }
  rStrAddress = m_strServerAddress.substr(0, nPosColon);
  // As atol: leading blanks and a sign allowed, digits up to the first other character,
  // none give 0; strtol keeps an over-long number defined.
  const long nPort = std::strtol(m_strServerAddress.c_str() + nPosColon + 1, nullptr, 10);
  rnPort = static_cast<int>(nPort);
  return true;
}

bool CPocketDesc::InitServerDesc() {
  if (BW_CHECK_FAILED(m_bHasOptions)) return false;
  if (m_spServerDesc != nullptr) {
    BW_REPORT(ReportCheckFailed, "m_spServerDesc == __null");
    return false;
  }
  if (m_spClientDesc != nullptr) {
    BW_REPORT(ReportCheckFailed, "m_spClientDesc == __null");
    return false;
  }
  m_spServerDesc = std::make_shared<CPD_Server>();
  if (BW_CREATE_FAILED(m_spServerDesc)) return false;
  return true;
}

bool CPocketDesc::InitClientDesc(const CBWString& rStrUserID, size_t nWidth, size_t nHeight, bool bFullscreen,
                                 size_t nRefreshRate, void* pvRenderParent) {
  if (BW_CHECK_FAILED(m_bHasOptions)) return false;
  if (m_spClientDesc != nullptr) {
    BW_REPORT(ReportCheckFailed, "m_spClientDesc == __null");
    return false;
  }
  m_spClientDesc = CPD_Client::Create(rStrUserID, nWidth, nHeight, bFullscreen, nRefreshRate, pvRenderParent);
  if (BW_CREATE_FAILED(m_spClientDesc)) return false;
  return true;
}
