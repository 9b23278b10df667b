// CChunksXMLWriter: writes a ChunkVec as a "chunks.xml" document.
//
// One thread per writer object; a writer writes one document. It reads the chunks and
// never changes them; the vector belongs to the caller and must outlive the writer.
#pragma once

#include "common/xml/xml_writer.h"
#include "core/model/chunk.h"

class CBufferedFileConsumer;
class CDataConsumer;

class CChunksXMLWriter {
 public:
  explicit CChunksXMLWriter(const ChunkVec& rVecChunks);
  CChunksXMLWriter(const CChunksXMLWriter&) = delete;
  CChunksXMLWriter& operator=(const CChunksXMLWriter&) = delete;

  // Writes a new file; an empty vector or an existing file is refused and nothing is touched.
  static bool WriteChunksFile(const ChunkVec& rVecChunks, const CBWString& rStrFilename);
  // Writes the document into the file open for writing as fd (a temporary file created
  // exclusively in a held folder), through the descriptor alone, which stays the caller's
  // (CBufferedFileConsumer borrows it); rStrNameForLog names the file in the log. An empty
  // vector is refused and nothing is written.
  static bool WriteChunksFile(const ChunkVec& rVecChunks, int fd, const CBWString& rStrNameForLog);

  // Creates the file exclusively (an existing one is never overwritten) and writes the
  // document into it. A failure after creation leaves a partial file: callers write to a
  // temporary name and rename it into place only on success.
  bool WriteChunksFile(const CBWString& rStrFilename);
  // The same into the file open as fd (see above). A failure leaves a partial file.
  bool WriteChunksFile(int fd, const CBWString& rStrNameForLog);
  bool StartChunksDoc(CDataConsumer* pConsumer);
  bool EndChunksDoc();
  bool WriteChunks();
  bool WriteChunk(const CChunkPtr& spChunk);
  bool WriteFiles(const CChunkPtr& spChunk);

  CXMLWriter& GetXMLWriter() { return m_objWriter; }

 private:
  // The whole document into the stream, closed at the end; rStrName names it in the log.
  bool WriteDocument(CBufferedFileConsumer& rStream, const CBWString& rStrName);

  const ChunkVec& m_rVecChunks;
  CXMLWriter m_objWriter;
};
