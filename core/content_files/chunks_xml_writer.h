// CChunksXMLWriter: writes a ChunkVec as a "chunks.xml" document.
//
// One thread per writer object; a writer writes one document. It reads the chunks and
// never changes them; the vector belongs to the caller and must outlive the writer.
#pragma once

#include "common/xml/xml_writer.h"
#include "core/model/chunk.h"

class CDataConsumer;

class CChunksXMLWriter {
 public:
  explicit CChunksXMLWriter(const ChunkVec& rVecChunks);
  CChunksXMLWriter(const CChunksXMLWriter&) = delete;
  CChunksXMLWriter& operator=(const CChunksXMLWriter&) = delete;

  // Writes a new file; an empty vector or an existing file is refused and nothing is touched.
  static bool WriteChunksFile(const ChunkVec& rVecChunks, const CBWString& rStrFilename);

  // Creates the file exclusively (an existing one is never overwritten) and writes the
  // document into it. A failure after creation leaves a partial file: callers write to a
  // temporary name and rename it into place only on success.
  bool WriteChunksFile(const CBWString& rStrFilename);
  bool StartChunksDoc(CDataConsumer* pConsumer);
  bool EndChunksDoc();
  bool WriteChunks();
  bool WriteChunk(const CChunkPtr& spChunk);
  bool WriteFiles(const CChunkPtr& spChunk);

  CXMLWriter& GetXMLWriter() { return m_objWriter; }

 private:
  const ChunkVec& m_rVecChunks;
  CXMLWriter m_objWriter;
};
