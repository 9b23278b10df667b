// CChunksXMLParser: reads a layer directory's "chunks.xml" (chunks, chunk, file) into a
// ChunkVec, one handler class per element path.
//
// A reader and its handlers belong to the thread that runs the parse. The caller owns the
// vector; the reader only appends new chunks to it.
#pragma once

#include "common/xml/pindle_parser.h"
#include "common/xml/xml_element_parser.h"
#include "core/model/chunk.h"

class CChunksXMLParser : public CPindleParser {
 public:
  explicit CChunksXMLParser(ChunkVec& rVecChunks);

  // Appends the file's chunks to the vector and sets the chunk directory of every chunk in
  // it (those already there too) to the file's directory.
  static bool ParseChunksFile(const CBWString& rStrFilename, ChunkVec& rVecChunks);
  // The same for "chunks.xml" directly in the folder held as rFolder, reached through no
  // link, opened never waiting and read through its descriptor alone; rStrFolder is the
  // folder's path, which the chunks take as their directory and the log shows. False with
  // nError: ENOENT where there is none (not logged), else the reason logged.
  static bool ParseChunksFileIn(const platform::HeldFolder& rFolder, const CBWString& rStrFolder, ChunkVec& rVecChunks,
                                int& nError);
};

// Document level: accepts only <chunks>.
class CXMLEltParse_DocChunks : public CXMLElementParser {
 public:
  static CXMLElementParserPtr Create(ChunkVec& rVecChunks);
  explicit CXMLEltParse_DocChunks(ChunkVec& rVecChunks);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override;

 private:
  ChunkVec& m_rVecChunks;
};

class CXMLEltParse_chunks : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;  // "chunks"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, ChunkVec& rVecChunks);
  CXMLEltParse_chunks(const CXMLElementParserPtr& spParentParser, ChunkVec& rVecChunks);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override;

 private:
  ChunkVec& m_rVecChunks;
};

class CXMLEltParse_chunks_chunk : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;   // "chunk"
  static const CBWString STR_ATTR_HASH;  // "hash"
  static const CBWString STR_ATTR_SIZE;  // "size"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, ChunkVec& rVecChunks);
  CXMLEltParse_chunks_chunk(const CXMLElementParserPtr& spParentParser, ChunkVec& rVecChunks);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override;

 private:
  ChunkVec& m_rVecChunks;
  CChunkPtr m_spChunk;  // empty until the start tag succeeded
};

class CXMLEltParse_chunks_chunk_file : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;   // "file"
  static const CBWString STR_ATTR_PATH;  // "path"
  static const CBWString STR_ATTR_HASH;  // "hash"
  static const CBWString STR_ATTR_SIZE;  // "size"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CChunkPtr& spChunk);
  CXMLEltParse_chunks_chunk_file(const CXMLElementParserPtr& spParentParser, const CChunkPtr& spChunk);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;

 private:
  CChunkPtr m_spChunk;
};
