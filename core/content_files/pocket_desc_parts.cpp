/*
 * Builds the operation records and the client part as shared objects, and appends records to the
 * operation lists of the server and client parts, refusing null ones.
 */
#include "core/content_files/pocket_desc_parts.h"

#include "common/logging/verify.h"

CPD_ServerOperationPtr CPD_ServerOperUserJoin::Create(const CBWString& rStrUserID, const CBWString& rStrName) {
  // The record has to be made as its concrete type: the base has no virtual destructor, and the
  // shared pointer remembers how to destroy what make_shared built, so the strings are freed even
  // through a base pointer.
  return std::make_shared<CPD_ServerOperUserJoin>(rStrUserID, rStrName);
}

CPD_ServerOperationPtr CPD_ServerOperSetServerAttr::Create(const CBWString& rStrName, const CBWString& rStrValue) {
  return std::make_shared<CPD_ServerOperSetServerAttr>(rStrName, rStrValue);
}

CPD_ServerOperationPtr CPD_ServerOperSetUserAttr::Create(const CBWString& rStrUserID, const CBWString& rStrName,
                                                         const CBWString& rStrValue) {
  return std::make_shared<CPD_ServerOperSetUserAttr>(rStrUserID, rStrName, rStrValue);
}

CPD_ClientOperationPtr CPD_ClientOperSetClientAttr::Create(const CBWString& rStrName, const CBWString& rStrValue) {
  return std::make_shared<CPD_ClientOperSetClientAttr>(rStrName, rStrValue);
}

bool CPD_Server::AppendOperation(const CPD_ServerOperationPtr& spOperation) {
  // Keeps null out of the list, so code that walks it can read each record's tag without testing
  // the pointer. A refused record leaves the list unchanged.
  if (BW_IS_NULL_ARG(spOperation)) return false;
  m_vecOperations.push_back(spOperation);
  return true;
}

// Stores the values as given, without range checks; the operation list starts empty.
CPD_Client::CPD_Client(const CBWString& rStrUserID, size_t nWidth, size_t nHeight, bool bFullscreen,
                       size_t nRefreshRate, void* pvRenderParent)
    : m_strUserID(rStrUserID),
      m_nWidth(nWidth),
      m_nHeight(nHeight),
      m_bFullscreen(bFullscreen),
      m_nRefreshRate(nRefreshRate),
      m_pvRenderParent(pvRenderParent) {}

CPD_ClientPtr CPD_Client::Create(const CBWString& rStrUserID, size_t nWidth, size_t nHeight, bool bFullscreen,
                                 size_t nRefreshRate, void* pvRenderParent) {
  return std::make_shared<CPD_Client>(rStrUserID, nWidth, nHeight, bFullscreen, nRefreshRate, pvRenderParent);
}

bool CPD_Client::AppendOperation(const CPD_ClientOperationPtr& spOperation) {
  if (BW_IS_NULL_ARG(spOperation)) return false;
  m_vecOperations.push_back(spOperation);
  return true;
}
