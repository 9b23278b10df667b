#include "core/content_files/chunks_xml_parser.h"

#include <filesystem>
#include <string>

#include "common/conversion/int_text.h"
#include "common/fs/bw_fs.h"
#include "common/logging/verify.h"
#include "core/content_files/content_doc_reader.h"
#include "core/content_files/internal/save_doc_files.h"

const CBWString CXMLEltParse_chunks::STR_ELT_NAME("chunks");
const CBWString CXMLEltParse_chunks_chunk::STR_ELT_NAME("chunk");
const CBWString CXMLEltParse_chunks_chunk::STR_ATTR_HASH("hash");
const CBWString CXMLEltParse_chunks_chunk::STR_ATTR_SIZE("size");
const CBWString CXMLEltParse_chunks_chunk_file::STR_ELT_NAME("file");
const CBWString CXMLEltParse_chunks_chunk_file::STR_ATTR_PATH("path");
const CBWString CXMLEltParse_chunks_chunk_file::STR_ATTR_HASH("hash");
const CBWString CXMLEltParse_chunks_chunk_file::STR_ATTR_SIZE("size");

// ---- Reader ----

CChunksXMLParser::CChunksXMLParser(ChunkVec& rVecChunks) : CPindleParser(CXMLEltParse_DocChunks::Create(rVecChunks)) {}

bool CChunksXMLParser::ParseChunksFile(const CBWString& rStrFilename, ChunkVec& rVecChunks) {
  std::filesystem::path pathFile;
  CBWString strDir;
  // A name that cannot be converted to a path leaves strDir empty.
  if (fs_to_path(rStrFilename, pathFile)) strDir = fs_to_string(pathFile.parent_path());
  // Neither check stops the call: a file that cannot be read fails in the parse.
  BW_CALL_FAILED(fs_is_regular_file(rStrFilename));
  BW_CALL_FAILED(fs_is_directory(strDir));

  // A parser serves one document only, so each call makes its own.
  CChunksXMLParser objParser(rVecChunks);
  if (BW_CALL_FAILED(objParser.ParseFile(rStrFilename))) return false;
  // Runs over the whole vector, which is not cleared first: chunks already in it before the call
  // get this folder too.
  for (const CChunkPtr& spChunk : rVecChunks) {
    if (BW_IS_NULL(spChunk)) continue;
    spChunk->SetChunkDir(strDir);
  }
  return true;
}

// The file is named relative to the held folder, while rStrFolder supplies the shown name and the
// folder stored in the chunks. Both must therefore denote the same folder.
bool CChunksXMLParser::ParseChunksFileIn(const platform::HeldFolder& rFolder, const CBWString& rStrFolder,
                                         ChunkVec& rVecChunks, int& nError) {
  const std::string strName = CChunk::STR_CHUNKS_FILENAME.GetUTF8();
  const CBWString strShown = fs_to_string(std::filesystem::path(rStrFolder.GetUTF8()) / strName);
  CChunksXMLParser objParser(rVecChunks);
  if (!content_files_internal::ParseDocumentIn(objParser, rFolder, strName, strShown, nError)) return false;
  for (const CChunkPtr& spChunk : rVecChunks)
    if (spChunk) spChunk->SetChunkDir(rStrFolder);
  return true;
}

// ---- Document level ----

CXMLElementParserPtr CXMLEltParse_DocChunks::Create(ChunkVec& rVecChunks) {
  // HandleChildElement calls shared_from_this(), which works only on an object owned by a
  // shared_ptr, so handlers have to be made through Create.
  return std::make_shared<CXMLEltParse_DocChunks>(rVecChunks);
}

// Keeps a reference, so the vector must outlive the parse.
CXMLEltParse_DocChunks::CXMLEltParse_DocChunks(ChunkVec& rVecChunks)
    : CXMLElementParser(CBWString(), nullptr), m_rVecChunks(rVecChunks) {}

// The root handler stands for the document and has no tag of its own, so neither call is accepted.
bool CXMLEltParse_DocChunks::HandleStart(AttribMap& /*mapAttribs*/) { return false; }
bool CXMLEltParse_DocChunks::HandleEnd() { return false; }

CXMLElementParserPtr CXMLEltParse_DocChunks::HandleChildElement(const CBWString& rStrName) {
  if (rStrName == CXMLEltParse_chunks::STR_ELT_NAME)
    return CXMLEltParse_chunks::Create(shared_from_this(), m_rVecChunks);
  CContentDocReader::LogNotValidTopLevel(rStrName);
  return nullptr;
}

// ---- <chunks> ----

CXMLElementParserPtr CXMLEltParse_chunks::Create(const CXMLElementParserPtr& spParentParser, ChunkVec& rVecChunks) {
  // The null goes back through HandleChildElement, where it means that the element is rejected.
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  return std::make_shared<CXMLEltParse_chunks>(spParentParser, rVecChunks);
}

CXMLEltParse_chunks::CXMLEltParse_chunks(const CXMLElementParserPtr& spParentParser, ChunkVec& rVecChunks)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_rVecChunks(rVecChunks) {}

bool CXMLEltParse_chunks::HandleStart(AttribMap& mapAttribs) {
  return CContentDocReader::RefuseAttributes(mapAttribs, STR_ELT_NAME);
}

// Nothing to finish: the chunks were added at their own end tags, and an empty <chunks/> simply
// adds none.
bool CXMLEltParse_chunks::HandleEnd() { return true; }

CXMLElementParserPtr CXMLEltParse_chunks::HandleChildElement(const CBWString& rStrName) {
  if (rStrName == CXMLEltParse_chunks_chunk::STR_ELT_NAME)
    return CXMLEltParse_chunks_chunk::Create(shared_from_this(), m_rVecChunks);
  CContentDocReader::LogNotValidChild(rStrName, STR_ELT_NAME);
  return nullptr;
}

// ---- <chunk> ----

CXMLElementParserPtr CXMLEltParse_chunks_chunk::Create(const CXMLElementParserPtr& spParentParser,
                                                       ChunkVec& rVecChunks) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  return std::make_shared<CXMLEltParse_chunks_chunk>(spParentParser, rVecChunks);
}

CXMLEltParse_chunks_chunk::CXMLEltParse_chunks_chunk(const CXMLElementParserPtr& spParentParser, ChunkVec& rVecChunks)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_rVecChunks(rVecChunks) {}

bool CXMLEltParse_chunks_chunk::HandleStart(AttribMap& mapAttribs) {
  CBWString strHash;
  CBWString strSize;
  if (!CContentDocReader::ReadAttributes(mapAttribs, STR_ELT_NAME,
                                         {{STR_ATTR_HASH, &strHash}, {STR_ATTR_SIZE, &strSize}}))
    return false;
  // Built in a local and stored in m_spChunk only once hash and size are accepted. A non-null
  // member therefore tells the other methods that the start tag succeeded.
  CChunkPtr spChunk = CChunk::Create();
  if (BW_IS_NULL(spChunk)) return false;
  if (BW_CALL_FAILED(spChunk->SetHash(strHash))) return false;
  // Sizes are written as unsigned 64-bit decimals; older texts are 32-bit ints whose sign
  // is widened (-1 reads as the largest size).
  uint64_t uSize = 0;
  if (!CContentDocReader::ParseUnsigned64(strSize, uSize)) {
    int nSize = 0;
    if (BW_CALL_FAILED(CInt::FromString(strSize, nSize))) return false;
    // The conversion works modulo 2^64, so -2 becomes 18446744073709551614.
    uSize = static_cast<uint64_t>(static_cast<int64_t>(nSize));
  }
  if (BW_CALL_FAILED(spChunk->SetSize(uSize))) return false;
  m_spChunk = spChunk;
  return true;
}

CXMLElementParserPtr CXMLEltParse_chunks_chunk::HandleChildElement(const CBWString& rStrName) {
  if (BW_IS_NULL(m_spChunk)) return nullptr;
  // The file handler shares this very chunk, so its files land in the object that HandleEnd
  // pushes.
  if (rStrName == CXMLEltParse_chunks_chunk_file::STR_ELT_NAME)
    return CXMLEltParse_chunks_chunk_file::Create(shared_from_this(), m_spChunk);
  CContentDocReader::LogNotValidChild(rStrName, STR_ELT_NAME);
  return nullptr;
}

bool CXMLEltParse_chunks_chunk::HandleEnd() {
  if (BW_IS_NULL(m_spChunk)) return false;
  // Pushing at the end tag keeps document order and keeps out a chunk whose files were refused,
  // because the parse stops before this point.
  m_rVecChunks.push_back(m_spChunk);
  return true;
}

// ---- <file> ----

CXMLElementParserPtr CXMLEltParse_chunks_chunk_file::Create(const CXMLElementParserPtr& spParentParser,
                                                            const CChunkPtr& spChunk) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spChunk)) return nullptr;
  return std::make_shared<CXMLEltParse_chunks_chunk_file>(spParentParser, spChunk);
}

CXMLEltParse_chunks_chunk_file::CXMLEltParse_chunks_chunk_file(const CXMLElementParserPtr& spParentParser,
                                                               const CChunkPtr& spChunk)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_spChunk(spChunk) {}

bool CXMLEltParse_chunks_chunk_file::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_spChunk)) return false;
  CBWString strPath;
  CBWString strHash;
  CBWString strSize;
  if (!CContentDocReader::ReadAttributes(
          mapAttribs, STR_ELT_NAME, {{STR_ATTR_PATH, &strPath}, {STR_ATTR_HASH, &strHash}, {STR_ATTR_SIZE, &strSize}}))
    return false;
  // Only the path is checked for presence here; hash and size have no such check of their own.
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_PATH, strPath)) return false;
  uint64_t uSize = 0;
  if (!CContentDocReader::ParseUnsigned64(strSize, uSize)) {
    int nSize = 0;
    if (BW_CALL_FAILED(CInt::FromString(strSize, nSize))) return false;
    // The number has to fill the whole text. An empty size is let through, so the value FromString
    // gave for it stands.
    const bool bWhole = strSize.empty() || CInt::BeginsString(strSize) == static_cast<int>(strSize.length());
    // Stricter than for a chunk: a size of -1 is logged and refused here, where a chunk would
    // widen it.
    if (!bWhole || nSize < 0) {
      CContentDocReader::LogInvalidValue(strSize, STR_ATTR_SIZE, STR_ELT_NAME);
      return false;
    }
    // nSize is at least 0 at this point, so the cast keeps its value.
    uSize = static_cast<uint64_t>(nSize);
  }
  // AddFile refuses (and logs) a path that is absolute or leads out of the layer folder.
  if (BW_CALL_FAILED(m_spChunk->AddFile(strPath, strHash, uSize))) return false;
  return true;
}

// HandleStart has already added the file to the chunk, so the end tag has nothing left to do.
bool CXMLEltParse_chunks_chunk_file::HandleEnd() { return true; }
