#include "common/streams/buffered_file_consumer.h"

#include <cstring>

#include "common/logging/verify.h"
#include "common/streams/mem_map_file.h"

CBufferedFileConsumer::CBufferedFileConsumer(const CBWString& rStrFilename) : m_strFilename(rStrFilename) {}

bool CBufferedFileConsumer::ConsumeData(const void* pvData, size_t byteCount) {
  if (byteCount == 0) return true;
  if (BW_IS_NULL_ARG(pvData)) return false;
  if (BW_CHECK_FAILED(!IsConsumerBufferLocked())) return false;
  m_strData.append(static_cast<const char*>(pvData), byteCount);
  return true;
}

bool CBufferedFileConsumer::Close() {
  CMemMapFile objFile;
  if (BW_CALL_FAILED(objFile.Open(m_strFilename, CMemMapFile::FLAG_WRITE | CMemMapFile::FLAG_TRUNCATE))) return false;
  if (m_strData.empty()) return true;
  // Growing the file to the document's size reserves its blocks (see platform/file_resize.h).
  void* pvMap = objFile.CreateMap(0, m_strData.size(), true);
  if (BW_CREATE_FAILED(pvMap)) return false;
  std::memcpy(pvMap, m_strData.data(), m_strData.size());
  if (BW_CALL_FAILED(objFile.DestroyMap())) return false;
  return true;
}
