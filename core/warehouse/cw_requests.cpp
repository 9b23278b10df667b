#include "core/warehouse/cw_requests.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/content_files/layers_xml_parser.h"
#include "core/content_files/product_xml_parser.h"
#include "core/model/change_progress.h"
#include "core/model/chunk.h"
#include "core/model/content_path.h"
#include "core/model/layer.h"
#include "core/model/playable.h"
#include "core/model/release.h"
#include "core/model/vl_version.h"
#include "core/warehouse/content_warehouse_client.h"
#include "core/warehouse/http_connection.h"
#include "core/warehouse/http_response_handler.h"
#include "platform/file_identity.h"
#include "platform/file_removal_if_unchanged.h"
#include "platform/held_folder.h"

namespace {

bool CheckName(const char* szWhat, const CBWString& strName) {
  CBWString strWhy;
  if (IsSafeFolderName(strName, &strWhy)) return true;
  BW_LOG_ERROR(VELMORA, "The warehouse named a %s '%s' that cannot be used: %s", szWhat, strName.c_str(),
               strWhy.c_str());
  return false;
}

bool CheckHash(const char* szWhat, const CBWString& strHash) {
  if (IsValidContentHash(strHash)) return true;
  BW_LOG_ERROR(VELMORA, "The warehouse gave a %s hash '%s' that is not 64 lowercase hexadecimal characters", szWhat,
               strHash.c_str());
  return false;
}

// Sizes from the warehouse must be sizes a file can have: one of 2^63 or more (or a
// negative archive size) would wrap round in the sums and comparisons made with it.
bool CheckSize(const char* szWhat, const CBWString& strHash, uint64_t uSize) {
  if (uSize <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return true;
  BW_LOG_ERROR(VELMORA, "The warehouse gave %s '%s' a size of %llu, beyond any size a file can have", szWhat,
               strHash.c_str(), static_cast<unsigned long long>(uSize));
  return false;
}

// A chunk of a manifest: its hash names its archive file, its sizes must be sizes and its
// files' hashes (when given) content hashes.
bool CheckChunk(const CChunk& objChunk) {
  if (!CheckHash("chunk", objChunk.GetHash())) return false;
  if (!CheckSize("the chunk", objChunk.GetHash(), objChunk.GetSize())) return false;
  if (objChunk.GetArchiveSize() < 0) {
    BW_LOG_ERROR(VELMORA, "The warehouse gave the chunk '%s' an archive size of %lld", objChunk.GetHash().c_str(),
                 static_cast<long long>(objChunk.GetArchiveSize()));
    return false;
  }
  for (const CChunk::File& objFile : objChunk.GetFiles()) {
    if (!CheckSize("the file", objFile.m_strPath, objFile.m_uSize)) return false;
    if (!objFile.m_strHash.empty() && !CheckHash("file", objFile.m_strHash)) return false;
  }
  return true;
}

// The product's name becomes its folder and its layer and playable hashes become folders
// below it.
bool CheckProductReply(const CProduct& objProduct) {
  if (!CheckName("product", objProduct.GetName())) return false;
  for (const auto& [strHash, spLayer] : objProduct.GetLayers()) {
    if (!CheckHash("layer", strHash)) return false;
    if (spLayer && !CheckSize("the layer", strHash, spLayer->GetSize())) return false;
  }
  PlayableVec vecPlayables;
  if (BW_CALL_FAILED(objProduct.GetAllPlayables(vecPlayables))) return false;
  for (const CPlayablePtr& spPlayable : vecPlayables) {
    if (spPlayable && !spPlayable->GetHash().empty() && !CheckHash("playable", spPlayable->GetHash())) return false;
  }
  return true;
}

// Posts the hashes and reads the reply into the layers of the map. A failed call is left
// in the connection's account.
bool FetchLayerManifest(CContentWarehouseClient* pCWClient, CHttpConnection* pHttpConnection,
                        const CBWString& strProductName, const CBWString::StringList& vecHashes,
                        SortedLayerMap& mapLayers) {
  const CBWString strHashes = CBWString::Join("\r\n", vecHashes);
  CLayersXMLParser objXMLParser(mapLayers);
  if (BW_CALL_FAILED(objXMLParser.StartParsing("CWC-Layers-XML"))) return false;

  CBWString strPath = CBWString::FormatString("/layer-manifest/%s/with-files", strProductName.c_str());
  if (pCWClient->RequestsChunkAddresses()) {
    BW_LOG_DEBUG(VELMORA, "Requesting chunk addresses.");
    strPath += "/with-addresses";
  } else {
    BW_LOG_DEBUG(VELMORA, "Not requesting chunk addresses.");
  }

  if (BW_CALL_FAILED(pHttpConnection->MakeRequestForXML(CHttpConnection::METHOD_POST, pCWClient->GetServerURL(),
                                                        strPath, strHashes, kReplyLimitLayerManifest, &objXMLParser)))
    return false;
  // A 407 pause ends the call without a manifest; the request is made again later.
  if (pCWClient->ProxyAskedDuringRequest()) return true;
  // A reply cut short must not pass for a manifest with fewer chunks or files.
  if (!objXMLParser.FinishParsing()) {
    pHttpConnection->NoteNotTheDocument(kReplyLimitLayerManifest);
    return false;
  }

  // The file paths were checked as they were added.
  for (const CBWString& strHash : vecHashes) {
    for (const CChunkPtr& spChunk : mapLayers[strHash]->GetChunks()) {
      if (spChunk && !CheckChunk(*spChunk)) return false;
    }
  }
  return true;
}

}  // namespace

// ---- Product reference ----

CCWReq_ResolveProductRef::CCWReq_ResolveProductRef(CContentWarehouseClient* pCWClient, const CCWProductRef& refProduct)
    : CContentWarehouseRequest(pCWClient), m_refProduct(refProduct) {}

bool CCWReq_ResolveProductRef::MakeRequest(CContentWarehouseClient* pCWClient) {
  if (BW_IS_NULL_ARG(pCWClient)) return false;
  CHttpConnection* pHttpConnection = pCWClient->GetHttpConnection();
  if (BW_IS_NULL(pHttpConnection)) return false;

  CBWString strPath;
  switch (m_refProduct.GetType()) {
    case CCWProductRef::REF_TYPE_POINTER: {
      CBWString strPointer;
      if (BW_CALL_FAILED(m_refProduct.GetPointerName(strPointer))) return false;
      strPath = "/pointer/" + strPointer + "/mac";
      break;
    }
    case CCWProductRef::REF_TYPE_PRODUCT:
      BW_LOG_ERROR(VELMORA, "Content warehouse does not support referencing an entire product.");
      return false;
    case CCWProductRef::REF_TYPE_RELEASE: {
      CBWString strProductName;
      CVLVersion objReleaseVersion;
      if (BW_CALL_FAILED(m_refProduct.GetProductName(strProductName))) return false;
      if (BW_CALL_FAILED(m_refProduct.GetReleaseVersion(objReleaseVersion))) return false;
      strPath = CBWString::FormatString("/release/%s/%s", strProductName.c_str(), objReleaseVersion.ToString().c_str());
      break;
    }
    case CCWProductRef::REF_TYPE_PLAYABLE_HASH: {
      CBWString strProductName;
      CBWString strHash;
      if (BW_CALL_FAILED(m_refProduct.GetProductName(strProductName))) return false;
      if (BW_CALL_FAILED(m_refProduct.GetPlayableHash(strHash))) return false;
      strPath = CBWString::FormatString("/playable/%s/%s", strProductName.c_str(), strHash.c_str());
      break;
    }
    case CCWProductRef::REF_TYPE_PLAYABLE_NAME:
      BW_LOG_ERROR(VELMORA, "Content warehouse does not support referencing a playable by name.");
      return false;
    default:
      BW_LOG_ERROR(VELMORA, "Unknown content warehouse product ref type %d with ref string '%s'",
                   static_cast<int>(m_refProduct.GetType()), m_refProduct.GetRef().c_str());
      return false;
  }

  CProductPtr spProduct = CProduct::Create();
  if (BW_IS_NULL(spProduct)) return false;
  CProductXMLParser objXMLParser(spProduct);
  if (BW_CALL_FAILED(objXMLParser.StartParsing("CWC-Product-XML"))) return false;
  if (BW_CALL_FAILED(pHttpConnection->MakeRequestForXML(CHttpConnection::METHOD_GET, pCWClient->GetServerURL(), strPath,
                                                        CBWString(), kReplyLimitProductDocument, &objXMLParser)))
    return FailWith(*pHttpConnection);
  // A 407 pause ends the call without a document; the request is made again later.
  if (pCWClient->ProxyAskedDuringRequest()) return true;
  if (!objXMLParser.FinishParsing()) {
    pHttpConnection->NoteNotTheDocument(kReplyLimitProductDocument);
    return FailWith(*pHttpConnection);
  }
  if (!CheckProductReply(*spProduct)) return false;
  m_spProduct = spProduct;
  return true;
}

// ---- Layers ----

CCWReq_ResolveLayers::CCWReq_ResolveLayers(CContentWarehouseClient* pCWClient, const CProductPtr& spProduct)
    : CContentWarehouseRequest(pCWClient), m_spProduct(spProduct) {}

bool CCWReq_ResolveLayers::MakeRequest(CContentWarehouseClient* pCWClient) {
  if (BW_IS_NULL_ARG(pCWClient)) return false;
  if (BW_IS_NULL(m_spProduct)) return false;
  CHttpConnection* pHttpConnection = pCWClient->GetHttpConnection();
  if (BW_IS_NULL(pHttpConnection)) return false;

  SortedLayerMap mapLayers;
  if (m_spProduct->ContainsOnlySavePlayables()) {
    PlayableVec vecPlayables;
    if (BW_CALL_FAILED(m_spProduct->GetAllPlayables(vecPlayables))) return false;
    for (const CPlayablePtr& spPlayable : vecPlayables) {
      if (BW_IS_NULL(spPlayable)) return false;
      CLayerPtr spLayer = spPlayable->GetSaveLayer();
      if (BW_IS_NULL(spLayer)) return false;
      mapLayers[spLayer->GetHash()] = spLayer;
    }
  } else {
    for (const auto& [strHash, spLayer] : m_spProduct->GetLayers()) {
      if (BW_IS_NULL(spLayer)) return false;
      mapLayers[spLayer->GetHash()] = spLayer;
    }
  }

  CBWString::StringList vecHashes;
  for (const auto& [strHash, spLayer] : mapLayers) {
    if (BW_IS_NULL(spLayer)) return false;
    if (spLayer->GetChunks().empty()) vecHashes.push_back(strHash);
  }
  if (vecHashes.empty()) {
    BW_LOG_INFO(VELMORA, "No layers needed to be resolved, so not making request to resolve layers");
    return true;
  }

  if (!FetchLayerManifest(pCWClient, pHttpConnection, m_spProduct->GetName(), vecHashes, mapLayers)) {
    // A reply that failed leaves none of the asked-for layers half filled.
    for (const CBWString& strHash : vecHashes) mapLayers[strHash]->RemoveAllChunks();
    return FailWith(*pHttpConnection);
  }
  return true;
}

// ---- Chunk archive ----

CCWReq_DownloadChunk::CCWReq_DownloadChunk(CContentWarehouseClient* pCWClient, const CBWString& strProductName,
                                           const CChunkPtr& spChunk,
                                           std::shared_ptr<const platform::HeldFolder> spArchives,
                                           CChangeProgress* pProgress)
    : CContentWarehouseRequest(pCWClient),
      m_strProductName(strProductName),
      m_spChunk(spChunk),
      m_spArchives(std::move(spArchives)),
      m_pProgress(pProgress) {}

bool CCWReq_DownloadChunk::FailHere(const CBWString& rStrWhy) {
  m_strWriteError = rStrWhy;
  MarkFailedForGood();
  return false;
}

CBWString CCWReq_DownloadChunk::DescribeFailure(const CBWString& rStrWarehouse) const {
  const CBWString& rStrFailure = GetFailure();
  if (m_bLocationsFailed) {
    return "asking " + rStrWarehouse + " for its chunk servers (" + CContentWarehouseClient::kDownloadLocationsPath +
           ") failed: " +
           (rStrFailure.empty() ? CBWString("it could not be reached, refused the request or named no secure server")
                                : "it " + rStrFailure);
  }
  if (!rStrFailure.empty()) return "a chunk server of " + rStrWarehouse + " " + rStrFailure;
  return "no chunk server of " + rStrWarehouse + " delivered it";
}

void CCWReq_DownloadChunk::WithdrawProgress() {
  if (m_pProgress != nullptr) m_pProgress->WithdrawDownloaded(m_uBytesCounted);
  m_uBytesCounted = 0;
}

void CCWReq_DownloadChunk::CountProgress(uint64_t uBytes) {
  // Nothing of the request is counted yet: a try starts by taking its earlier bytes out.
  if (m_pProgress != nullptr) m_pProgress->m_uBytesDownloaded += uBytes;
  m_uBytesCounted = uBytes;
}

void CCWReq_DownloadChunk::RemovePartialArchive(const std::string& strName, const platform::FileIdentity& rCreated,
                                                bool bKeepWhole) const {
  platform::FolderEntry objEntry;
  int nError = 0;
  if (!m_spArchives->ReadEntry(strName, objEntry, nError)) {
    if (nError != ENOENT)
      BW_LOG_WARN(VELMORA, "What was downloaded of the archive of chunk %s cannot be looked at to be removed (%s)",
                  strName.c_str(), std::strerror(nError));
    return;
  }
  // Only the file this try made goes: whatever else has the name since is not removed here.
  if (objEntry.eKind != platform::FolderEntry::Kind::kRegularFile || objEntry.objIdentity.uDevice != rCreated.uDevice ||
      objEntry.objIdentity.uInode != rCreated.uInode) {
    BW_LOG_WARN(VELMORA, "The name of the archive of chunk %s no longer holds the file its download made: it stays",
                strName.c_str());
    return;
  }
  // All of it came before the transfer failed (a server that closes late): the next try keeps
  // it, and its unpacking checks its hash.
  const int64_t nArchiveSize = m_spChunk->GetArchiveSize();
  if (bKeepWhole && nArchiveSize > 0 && objEntry.objIdentity.uSize == static_cast<uint64_t>(nArchiveSize)) return;
  std::string strKeptAs;
  if (!platform::RemoveFileIfUnchanged(*m_spArchives, strName, objEntry.objIdentity, strKeptAs, nError))
    BW_LOG_WARN(VELMORA, "Failed to remove what was downloaded of the archive of chunk %s (%s)", strName.c_str(),
                std::strerror(nError));
}

bool CCWReq_DownloadChunk::MakeRequest(CContentWarehouseClient* pCWClient) {
  if (BW_IS_NULL_ARG(pCWClient)) return false;
  if (BW_IS_NULL(m_spChunk)) return false;
  if (BW_IS_NULL(m_spArchives)) return false;
  if (BW_CHECK_FAILED(m_spArchives->IsOpen())) return false;
  CHttpConnection* pHttpConnection = pCWClient->GetHttpConnection();
  if (BW_IS_NULL(pHttpConnection)) return false;
  if (!CheckHash("chunk", m_spChunk->GetHash())) return false;
  if (!CheckName("product", m_strProductName)) return false;
  // Nothing of an earlier try stays counted (a try paused by the proxy is made again).
  WithdrawProgress();
  m_bLocationsFailed = false;

  // The hash, checked above, is a single name in the folder.
  const std::string strName(m_spChunk->GetHash().GetUTF8());
  const int64_t nArchiveSize = m_spChunk->GetArchiveSize();
  platform::FolderEntry objEntry;
  int nError = 0;
  if (m_spArchives->ReadEntry(strName, objEntry, nError)) {
    if (nArchiveSize != 0 && objEntry.eKind == platform::FolderEntry::Kind::kRegularFile &&
        objEntry.objIdentity.uSize == static_cast<uint64_t>(nArchiveSize)) {
      CountProgress(static_cast<uint64_t>(nArchiveSize));
      return true;
    }
    m_spArchives->RemoveTree(strName, nError);
  }
  if (nError != 0 && nError != ENOENT) {
    BW_LOG_ERROR(VELMORA, "Unable to clear the name of the archive of chunk %s. (%s)", strName.c_str(),
                 std::strerror(nError));
    return FailHere(CBWString(std::strerror(nError)));
  }

  CBWString strServerURL;
  const CBWString::StringList& vecAddresses = m_spChunk->GetDownloadAddresses();
  const int nAddresses = static_cast<int>(vecAddresses.size());
  if (nAddresses >= 2) {
    m_nAddressIndex = m_nAddressIndex < 0 ? 0 : m_nAddressIndex + 1;
    if (m_nAddressIndex >= nAddresses) m_nAddressIndex = 0;
    strServerURL = vecAddresses[static_cast<size_t>(m_nAddressIndex)];
    BW_LOG_DEBUG(VELMORA, "Using download address %d: %s", m_nAddressIndex, strServerURL.c_str());
  } else if (nAddresses == 1) {
    strServerURL = vecAddresses[0];
    BW_LOG_DEBUG(VELMORA, "Using only download address: %s", strServerURL.c_str());
  } else {
    if (BW_CALL_FAILED(pCWClient->GetChunkDownloadURL(&strServerURL))) {
      m_bLocationsFailed = true;
      return FailWith(*pHttpConnection);
    }
    BW_LOG_DEBUG(VELMORA, "Using standard download address: %s", strServerURL.c_str());
  }
  if (strServerURL.find(':') == CBWString::npos) strServerURL = CContentWarehouseClient::kSecureScheme + strServerURL;
  if (!CContentWarehouseClient::IsSecureChunkServer(strServerURL)) return false;

  int fd = -1;
  if (!m_spArchives->CreateFile(strName, 0666, fd, nError)) {
    BW_LOG_ERROR(VELMORA, "Unable to create the archive of chunk %s. (%s)", strName.c_str(), std::strerror(nError));
    return FailHere(CBWString(std::strerror(nError)));
  }
  // The file made here, by its device and inode: a try that fails removes it (and nothing
  // else put under its name since), so that no failed download leaves a partial file behind.
  platform::FileIdentity objCreated;
  bool bSettled = false;
  if (!platform::ReadOpenFileIdentity(fd, objCreated, bSettled)) {
    nError = errno;
    close(fd);
    BW_LOG_ERROR(VELMORA, "Unable to look at the new archive of chunk %s. (%s)", strName.c_str(),
                 std::strerror(nError));
    return FailHere(CBWString(std::strerror(nError)));
  }
  const CBWString strPath = CBWString::FormatString("/%s/%s", m_strProductName.c_str(), m_spChunk->GetHash().c_str());
  const CBWString strFileName = "the archive of chunk " + m_spChunk->GetHash();
  CBWString strWriteError;
  uint64_t uBytesCounted = 0;
  if (BW_CALL_FAILED(pHttpConnection->MakeRequestForFile(CHttpConnection::METHOD_GET, strServerURL, strPath,
                                                         CBWString(), fd, strFileName, m_pProgress, &strWriteError,
                                                         &uBytesCounted))) {
    // What was written of it takes room that the rest of the install needs; what could not
    // be written here is no archive, even at its size.
    RemovePartialArchive(strName, objCreated, strWriteError.empty());
    if (strWriteError.empty()) return FailWith(*pHttpConnection);
    return FailHere(strWriteError);
  }
  m_uBytesCounted = uBytesCounted;
  if (pCWClient->ProxyAskedDuringRequest()) {
    // The reply was the proxy's question, not the archive: the try after the answer makes
    // the file again.
    RemovePartialArchive(strName, objCreated, true);
    WithdrawProgress();
    return true;
  }
  // A transfer cut short must not pass for the archive: it is fetched again.
  if (nArchiveSize != 0) {
    const bool bRead = m_spArchives->ReadEntry(strName, objEntry, nError);
    const uint64_t uOnDisk = bRead ? objEntry.objIdentity.uSize : 0;
    if (!bRead || objEntry.eKind != platform::FolderEntry::Kind::kRegularFile ||
        uOnDisk != static_cast<uint64_t>(nArchiveSize)) {
      BW_LOG_WARN(VELMORA, "Downloaded archive of chunk %s has %llu bytes, not %lld", strName.c_str(),
                  static_cast<unsigned long long>(uOnDisk), static_cast<long long>(nArchiveSize));
      RemovePartialArchive(strName, objCreated, false);
      WithdrawProgress();
      return false;
    }
  }
  return true;
}
