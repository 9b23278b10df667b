/*
 * Builds layers, chunks and files from a layers document through a chain of element handlers. Each
 * handler checks its own attributes in HandleStart and answers HandleChildElement with a new
 * handler for the child, or with null for a name it doesn't know. The caller's map is passed by
 * reference down to the layer handler; below that, the layer and then the chunk are passed on as
 * shared pointers. A layer enters the map when its element starts, a chunk enters its layer when
 * its element ends, and a file enters its chunk when its element starts, so a parse that fails
 * midway leaves earlier results in the map.
 */
#include "core/content_files/layers_xml_parser.h"

#include "common/conversion/int_text.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/content_files/content_doc_reader.h"

// The handlers' constructors pass these names to their base class, so no parser should be built
// during the static initialization of another source file, where the strings may not be
// constructed yet.
const CBWString CXMLEltParse_layers::STR_ELT_NAME("layers");
const CBWString CXMLEltParse_layers_layer::STR_ELT_NAME("layer");
const CBWString CXMLEltParse_layers_layer::STR_ATTR_HASH("hash");
const CBWString CXMLEltParse_layers_layer_chunk::STR_ELT_NAME("chunk");
const CBWString CXMLEltParse_layers_layer_chunk::STR_ATTR_HASH("hash");
const CBWString CXMLEltParse_layers_layer_chunk::STR_ATTR_SIZE("size");
const CBWString CXMLEltParse_layers_layer_chunk::STR_ATTR_ARCHIVE_SIZE("archive-size");
const CBWString CXMLEltParse_layers_layer_chunk_address::STR_ELT_NAME("address");
const CBWString CXMLEltParse_layers_layer_chunk_file::STR_ELT_NAME("file");
const CBWString CXMLEltParse_layers_layer_chunk_file::STR_ATTR_HASH("hash");
const CBWString CXMLEltParse_layers_layer_chunk_file::STR_ATTR_PATH("path");
const CBWString CXMLEltParse_layers_layer_chunk_file::STR_ATTR_SIZE("size");

namespace {

// A size as the documents carry it: an unsigned 64-bit decimal, or a 32-bit int (INT_MIN
// and INT_MAX included) whose value is widened with its sign.
bool ReadSignedSize(const CBWString& strValue, int64_t& nOut) {
  // The unsigned reading is tried first and its bits are kept: 18446744073709551615 becomes -1
  // here, and casting it back to uint64_t gives the same number again.
  uint64_t uValue = 0;
  if (CContentDocReader::ParseUnsigned64(strValue, uValue)) {
    nOut = static_cast<int64_t>(uValue);
    return true;
  }
  int nValue = 0;
  if (BW_CALL_FAILED(CInt::FromString(strValue, nValue))) return false;
  // The int is widened by value, so the text -1 gives the 64-bit -1 and not 4294967295.
  nOut = nValue;
  return true;
}

}  // namespace

// ---- Reader ----

CLayersXMLParser::CLayersXMLParser(SortedLayerMap& rMapLayers)
    : CPindleParser(CXMLEltParse_DocLayers::Create(rMapLayers)) {}

// The handlers write straight into rMapLayers, so after a false result the map may hold part of
// the document. A caller that needs all or nothing should parse into a map of its own first.
bool CLayersXMLParser::ParseLayerFile(const CBWString& rStrFilename, SortedLayerMap& rMapLayers) {
  CLayersXMLParser objParser(rMapLayers);
  if (BW_CALL_FAILED(objParser.ParseFile(rStrFilename))) return false;
  return true;
}

// ---- Document level ----

CXMLElementParserPtr CXMLEltParse_DocLayers::Create(SortedLayerMap& rMapLayers) {
  // Handlers must be owned by a shared_ptr, because they call shared_from_this() to give
  // themselves to their children as parent.
  return std::make_shared<CXMLEltParse_DocLayers>(rMapLayers);
}

// The empty name and null parent mark the root of the handler chain, which stands for the document
// and not for an element.
CXMLEltParse_DocLayers::CXMLEltParse_DocLayers(SortedLayerMap& rMapLayers)
    : CXMLElementParser(CBWString(), nullptr), m_rMapLayers(rMapLayers) {}

// No element belongs to this level, so a start or end that reaches it is refused.
bool CXMLEltParse_DocLayers::HandleStart(AttribMap& /*mapAttribs*/) { return false; }
bool CXMLEltParse_DocLayers::HandleEnd() { return false; }

CXMLElementParserPtr CXMLEltParse_DocLayers::HandleChildElement(const CBWString& rStrName) {
  // This is where the caller's map enters the element handlers; any other top-level name is logged
  // and gets no handler.
  if (rStrName == CXMLEltParse_layers::STR_ELT_NAME)
    return CXMLEltParse_layers::Create(shared_from_this(), m_rMapLayers);
  CContentDocReader::LogNotValidTopLevel(rStrName);
  return nullptr;
}

// ---- <layers> ----

CXMLElementParserPtr CXMLEltParse_layers::Create(const CXMLElementParserPtr& spParentParser,
                                                 SortedLayerMap& rMapLayers) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  return std::make_shared<CXMLEltParse_layers>(spParentParser, rMapLayers);
}

CXMLEltParse_layers::CXMLEltParse_layers(const CXMLElementParserPtr& spParentParser, SortedLayerMap& rMapLayers)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_rMapLayers(rMapLayers) {}

// The element takes no attributes, so even one makes the document fail.
bool CXMLEltParse_layers::HandleStart(AttribMap& mapAttribs) {
  if (mapAttribs.empty()) return true;
  BW_LOG_ERROR(VELMORA, "Unknown attribute for element <%s>", STR_ELT_NAME.c_str());
  return false;
}

bool CXMLEltParse_layers::HandleEnd() { return true; }

CXMLElementParserPtr CXMLEltParse_layers::HandleChildElement(const CBWString& rStrName) {
  // Every layer handler gets the same map, which is how layers with the same hash find each other.
  if (rStrName == CXMLEltParse_layers_layer::STR_ELT_NAME)
    return CXMLEltParse_layers_layer::Create(shared_from_this(), m_rMapLayers);
  CContentDocReader::LogNotValidChild(rStrName, STR_ELT_NAME);
  return nullptr;
}

// ---- <layer> ----

CXMLElementParserPtr CXMLEltParse_layers_layer::Create(const CXMLElementParserPtr& spParentParser,
                                                       SortedLayerMap& rMapLayers) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  return std::make_shared<CXMLEltParse_layers_layer>(spParentParser, rMapLayers);
}

CXMLEltParse_layers_layer::CXMLEltParse_layers_layer(const CXMLElementParserPtr& spParentParser,
                                                     SortedLayerMap& rMapLayers)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_rMapLayers(rMapLayers) {}

// Finds the layer by its hash or creates it. When the map already holds that hash, from the caller
// or from an earlier element, the chunks that follow are added to that same layer: two layer
// elements with hash "a1" and two chunks each end up as one entry that was given four chunks.
bool CXMLEltParse_layers_layer::HandleStart(AttribMap& mapAttribs) {
  CBWString strHash;
  if (!CContentDocReader::ReadAttributes(mapAttribs, STR_ELT_NAME, {{STR_ATTR_HASH, &strHash}})) return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_HASH, strHash)) return false;
  auto it = m_rMapLayers.find(strHash);
  if (it != m_rMapLayers.end()) {
    m_spLayer = it->second;
  } else {
    m_spLayer = CLayer::Create();
    // A layer that could not be created must not get into the map; the check after both branches
    // then refuses the element.
    if (m_spLayer) {
      m_spLayer->SetHash(strHash);
      // Entered at the start of the element, so the layer stays in the map even if one of its
      // chunks fails later.
      m_rMapLayers[strHash] = m_spLayer;
    }
  }
  // Covers both ways of getting the layer, including a null pointer stored in the map under this
  // hash.
  if (BW_CREATE_FAILED(m_spLayer)) return false;
  return true;
}

CXMLElementParserPtr CXMLEltParse_layers_layer::HandleChildElement(const CBWString& rStrName) {
  // The chunk handler needs the layer that HandleStart set, so no child is accepted without it.
  if (BW_IS_NULL(m_spLayer)) return nullptr;
  if (rStrName == CXMLEltParse_layers_layer_chunk::STR_ELT_NAME)
    return CXMLEltParse_layers_layer_chunk::Create(shared_from_this(), m_spLayer);
  CContentDocReader::LogNotValidChild(rStrName, STR_ELT_NAME);
  return nullptr;
}

bool CXMLEltParse_layers_layer::HandleEnd() {
  if (BW_IS_NULL(m_spLayer)) return false;
  // HandleStart has normally entered the layer under this hash already, and then this changes
  // nothing.
  m_rMapLayers.emplace(m_spLayer->GetHash(), m_spLayer);  // an existing entry is never replaced
  return true;
}

// ---- <chunk> ----

CXMLElementParserPtr CXMLEltParse_layers_layer_chunk::Create(const CXMLElementParserPtr& spParentParser,
                                                             const CLayerPtr& spLayer) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  // Checked here so that the constructor can store the layer without a test of its own.
  if (BW_IS_NULL_ARG(spLayer)) return nullptr;
  return std::make_shared<CXMLEltParse_layers_layer_chunk>(spParentParser, spLayer);
}

CXMLEltParse_layers_layer_chunk::CXMLEltParse_layers_layer_chunk(const CXMLElementParserPtr& spParentParser,
                                                                 const CLayerPtr& spLayer)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_spLayer(spLayer) {}

// All three attributes are required. The chunk is filled here but stays outside the layer until
// HandleEnd, so a failure in this method adds nothing to the layer.
bool CXMLEltParse_layers_layer_chunk::HandleStart(AttribMap& mapAttribs) {
  CBWString strHash;
  CBWString strSize;
  CBWString strArchiveSize;
  if (!CContentDocReader::ReadAttributes(
          mapAttribs, STR_ELT_NAME,
          {{STR_ATTR_HASH, &strHash}, {STR_ATTR_SIZE, &strSize}, {STR_ATTR_ARCHIVE_SIZE, &strArchiveSize}}))
    return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_HASH, strHash)) return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_SIZE, strSize)) return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_ARCHIVE_SIZE, strArchiveSize)) return false;
  m_spChunk = CChunk::Create();
  if (BW_IS_NULL(m_spChunk)) return false;
  int64_t nSize = 0;
  int64_t nArchiveSize = 0;
  // Both sizes are read before the chunk's setters run, so a bad number leaves the new chunk
  // unset.
  if (BW_CALL_FAILED(ReadSignedSize(strSize, nSize))) return false;
  if (BW_CALL_FAILED(ReadSignedSize(strArchiveSize, nArchiveSize))) return false;
  if (BW_CALL_FAILED(m_spChunk->SetHash(strHash))) return false;
  // The cast undoes the signed detour: a size above INT64_MAX comes back as it stood in the
  // document, while the text -1 becomes 18446744073709551615.
  if (BW_CALL_FAILED(m_spChunk->SetSize(static_cast<uint64_t>(nSize)))) return false;
  // Passed on signed, so -1 stays -1 here, unlike the size above.
  if (BW_CALL_FAILED(m_spChunk->SetArchiveSize(nArchiveSize))) return false;
  return true;
}

CXMLElementParserPtr CXMLEltParse_layers_layer_chunk::HandleChildElement(const CBWString& rStrName) {
  if (BW_IS_NULL(m_spLayer)) return nullptr;
  // Address and file handlers both fill the chunk made in HandleStart; their Create refuses a null
  // one.
  if (rStrName == CXMLEltParse_layers_layer_chunk_address::STR_ELT_NAME)
    return CXMLEltParse_layers_layer_chunk_address::Create(shared_from_this(), m_spChunk);
  if (rStrName == CXMLEltParse_layers_layer_chunk_file::STR_ELT_NAME)
    return CXMLEltParse_layers_layer_chunk_file::Create(shared_from_this(), m_spChunk);
  CContentDocReader::LogNotValidChild(rStrName, STR_ELT_NAME);
  return nullptr;
}

bool CXMLEltParse_layers_layer_chunk::HandleEnd() {
  if (BW_IS_NULL(m_spLayer)) return false;
  if (BW_IS_NULL(m_spChunk)) return false;
  // Added last, when the chunk already has its addresses and files, so the layer is given complete
  // chunks. A chunk element that fails before its end is not added.
  if (BW_CALL_FAILED(m_spLayer->AddChunk(m_spChunk))) return false;
  return true;
}

// ---- <address> ----

CXMLElementParserPtr CXMLEltParse_layers_layer_chunk_address::Create(const CXMLElementParserPtr& spParentParser,
                                                                     const CChunkPtr& spChunk) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spChunk)) return nullptr;
  return std::make_shared<CXMLEltParse_layers_layer_chunk_address>(spParentParser, spChunk);
}

CXMLEltParse_layers_layer_chunk_address::CXMLEltParse_layers_layer_chunk_address(
    const CXMLElementParserPtr& spParentParser, const CChunkPtr& spChunk)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_spChunk(spChunk) {}

// Attributes on an address are accepted and ignored, whereas the layers element refuses them.
bool CXMLEltParse_layers_layer_chunk_address::HandleStart(AttribMap& /*mapAttribs*/) { return true; }

bool CXMLEltParse_layers_layer_chunk_address::HandleCharData(const CBWString& rStrCharData) {
  // Appended and not assigned, so that text arriving in several calls stays whole: "ab" followed
  // by "cd" gives "abcd".
  m_strAddress.append(rStrCharData);
  return true;
}

bool CXMLEltParse_layers_layer_chunk_address::HandleEnd() {
  if (BW_IS_NULL(m_spChunk)) return false;
  // The text is passed on as collected, with no trimming; an element without text passes on an
  // empty address.
  m_spChunk->AddDownloadAddress(m_strAddress);
  return true;
}

// ---- <file> ----

CXMLElementParserPtr CXMLEltParse_layers_layer_chunk_file::Create(const CXMLElementParserPtr& spParentParser,
                                                                  const CChunkPtr& spChunk) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spChunk)) return nullptr;
  return std::make_shared<CXMLEltParse_layers_layer_chunk_file>(spParentParser, spChunk);
}

CXMLEltParse_layers_layer_chunk_file::CXMLEltParse_layers_layer_chunk_file(const CXMLElementParserPtr& spParentParser,
                                                                           const CChunkPtr& spChunk)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_spChunk(spChunk) {}

// Everything a file has is in its attributes, so it is added to the chunk here and HandleEnd has
// nothing left to do.
bool CXMLEltParse_layers_layer_chunk_file::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_spChunk)) return false;
  CBWString strHash;
  CBWString strPath;
  CBWString strSize;
  if (!CContentDocReader::ReadAttributes(
          mapAttribs, STR_ELT_NAME, {{STR_ATTR_HASH, &strHash}, {STR_ATTR_PATH, &strPath}, {STR_ATTR_SIZE, &strSize}}))
    return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_HASH, strHash)) return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_PATH, strPath)) return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_SIZE, strSize)) return false;
  uint64_t uSize = 0;
  // The 64-bit reading comes first so that files of 4 GiB and more keep their size: 4294967296
  // would not fit the int used as fallback.
  if (!CContentDocReader::ParseUnsigned64(strSize, uSize)) {
    // 32-bit texts keep their bits: -1 is 4294967295.
    int nSize = 0;
    if (BW_CALL_FAILED(CInt::FromString(strSize, nSize))) return false;
    // Going through uint32_t stops the sign from being widened. This differs from ReadSignedSize,
    // where a chunk's -1 fills all 64 bits.
    uSize = static_cast<uint32_t>(nSize);
  }
  // AddFile refuses (and logs) a path that is absolute or leads out of the layer folder.
  if (BW_CALL_FAILED(m_spChunk->AddFile(strPath, strHash, uSize))) return false;
  return true;
}

bool CXMLEltParse_layers_layer_chunk_file::HandleEnd() { return true; }
