/*
 * Turns a list of chunks into an XML document, streamed to a file named by path or already open as
 * a descriptor. The static entry points refuse an empty list and hand over to a writer object,
 * whose file overloads both end in WriteDocument. That opens the root element and walks chunks,
 * then each chunk's files, through the one shared m_objWriter, so start and end calls must stay
 * paired. Element and attribute names come from the parser's handler classes, which keeps writing
 * and reading in step.
 */
#include "core/content_files/chunks_xml_writer.h"

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/streams/buffered_file_consumer.h"
#include "core/content_files/chunks_xml_parser.h"

namespace {

using CreateResult = FsCreateResult;

// The cast makes the argument match %llu on platforms where uint64_t is unsigned long. Sizes above
// 32 bits keep all their digits: 5000000000 is written as "5000000000".
CBWString SizeText(uint64_t uSize) { return CBWString::FormatString("%llu", static_cast<unsigned long long>(uSize)); }

}  // namespace

CChunksXMLWriter::CChunksXMLWriter(const ChunkVec& rVecChunks) : m_rVecChunks(rVecChunks), m_objWriter("\t") {}

bool CChunksXMLWriter::WriteChunksFile(const ChunkVec& rVecChunks, const CBWString& rStrFilename) {
  // Tested before the writer is used, because the member overload has no such test and would
  // create the file first.
  if (rVecChunks.empty()) {
    BW_LOG_ERROR(VELMORA, "No chunks to write!");
    return false;
  }
  CChunksXMLWriter objWriter(rVecChunks);
  if (BW_CALL_FAILED(objWriter.WriteChunksFile(rStrFilename))) return false;
  return true;
}

bool CChunksXMLWriter::WriteChunksFile(const ChunkVec& rVecChunks, int fd, const CBWString& rStrNameForLog) {
  if (rVecChunks.empty()) {
    BW_LOG_ERROR(VELMORA, "No chunks to write!");
    return false;
  }
  CChunksXMLWriter objWriter(rVecChunks);
  if (BW_CALL_FAILED(objWriter.WriteChunksFile(fd, rStrNameForLog))) return false;
  return true;
}

bool CChunksXMLWriter::WriteChunksFile(int fd, const CBWString& rStrNameForLog) {
  if (BW_CHECK_FAILED(fd >= 0)) return false;
  CBufferedFileConsumer objStream(fd, rStrNameForLog);
  return WriteDocument(objStream, rStrNameForLog);
}

bool CChunksXMLWriter::WriteChunksFile(const CBWString& rStrFilename) {
  const CreateResult eCreated = fs_create_new_file(rStrFilename);
  if (eCreated == CreateResult::EXISTS) {
    BW_LOG_ERROR(VELMORA, "File '%s' already exists.", rStrFilename.c_str());
    return false;
  }
  // EXISTS has its own message above; any other result than CREATED is a failed check, and nothing
  // has been written yet.
  if (BW_CHECK_FAILED(eCreated == CreateResult::CREATED)) return false;

  // The file is ours now. The document goes into it a bounded piece at a time, so that it
  // takes the room of its bytes alone (an update on a nearly full disk needs no more) and is
  // never held whole in memory.
  CBufferedFileConsumer objStream(rStrFilename);
  return WriteDocument(objStream, rStrFilename);
}

// bResult only ever goes from true to false. After a failed chunk the closing steps still run, so
// the writer's collected errors are logged under rStrName.
bool CChunksXMLWriter::WriteDocument(CBufferedFileConsumer& rStream, const CBWString& rStrName) {
  bool bResult = StartChunksDoc(&rStream);
  m_objWriter.StartElement(CXMLEltParse_chunks::STR_ELT_NAME);
  if (bResult && BW_CALL_FAILED(WriteChunks())) bResult = false;
  m_objWriter.EndElement();
  EndChunksDoc();
  if (!m_objWriter.LogAndClearErrors(VELMORA, rStrName)) bResult = false;
  // Comes last because the document must be ended before its stream is closed; a failed close
  // fails the whole write.
  if (bResult && BW_CALL_FAILED(rStream.Close())) bResult = false;
  return bResult;
}

bool CChunksXMLWriter::StartChunksDoc(CDataConsumer* pConsumer) {
  if (BW_IS_NULL_ARG(pConsumer)) return false;
  m_objWriter.StartDocument(pConsumer);
  return true;
}

bool CChunksXMLWriter::EndChunksDoc() {
  m_objWriter.EndDocument();
  return true;
}

bool CChunksXMLWriter::WriteChunks() {
  for (const CChunkPtr& spChunk : m_rVecChunks) {
    if (BW_CALL_FAILED(WriteChunk(spChunk))) return false;
  }
  return true;
}

// The files are written between the chunk's start and end calls, which nests them inside it.
bool CChunksXMLWriter::WriteChunk(const CChunkPtr& spChunk) {
  if (BW_IS_NULL_ARG(spChunk)) return false;
  CXMLAttrList attrs;
  attrs.AddAttribute(CXMLEltParse_chunks_chunk::STR_ATTR_HASH, spChunk->GetHash());
  attrs.AddAttribute(CXMLEltParse_chunks_chunk::STR_ATTR_SIZE, SizeText(spChunk->GetSize()));
  m_objWriter.StartElementWithAttrs(CXMLEltParse_chunks_chunk::STR_ELT_NAME, attrs);
  if (BW_CALL_FAILED(WriteFiles(spChunk))) return false;
  m_objWriter.EndElement();
  return true;
}

bool CChunksXMLWriter::WriteFiles(const CChunkPtr& spChunk) {
  if (BW_IS_NULL_ARG(spChunk)) return false;
  for (const CChunk::File& file : spChunk->GetFiles()) {
    CXMLAttrList attrs;
    attrs.AddAttribute(CXMLEltParse_chunks_chunk_file::STR_ATTR_PATH, file.m_strPath);
    attrs.AddAttribute(CXMLEltParse_chunks_chunk_file::STR_ATTR_HASH, file.m_strHash);
    attrs.AddAttribute(CXMLEltParse_chunks_chunk_file::STR_ATTR_SIZE, SizeText(file.m_uSize));
    m_objWriter.WriteElement(CXMLEltParse_chunks_chunk_file::STR_ELT_NAME, attrs, CBWString::STR_EMPTY,
                             CBWString::STR_EMPTY, 0);
  }
  return true;
}
