// CLayersXMLParser: reads a layers document (the warehouse's layer replies, a local
// install's "layers.xml") into a SortedLayerMap, one handler class per element path.
//
// A reader and its handlers belong to the thread that runs the parse. The caller owns the
// map and its layers; the reader adds layers and chunks and never removes anything.
#pragma once

#include "common/xml/pindle_parser.h"
#include "common/xml/xml_element_parser.h"
#include "core/model/layer.h"

// The base class drives the parse, and this class only supplies the document-level handler that
// the other handlers grow from.
class CLayersXMLParser : public CPindleParser {
 public:
  // The map is held by reference throughout the parse, so it must outlive the parser.
  explicit CLayersXMLParser(SortedLayerMap& rMapLayers);

  // Parses one file with a parser of its own. Layers already in the map are kept and may gain
  // chunks, also when the result is false.
  static bool ParseLayerFile(const CBWString& rStrFilename, SortedLayerMap& rMapLayers);
};

// Document level: accepts only <layers>.
class CXMLEltParse_DocLayers : public CXMLElementParser {
 public:
  // Makes the handler through make_shared, which shared_from_this() in HandleChildElement depends
  // on.
  static CXMLElementParserPtr Create(SortedLayerMap& rMapLayers);
  explicit CXMLEltParse_DocLayers(SortedLayerMap& rMapLayers);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override;

 private:
  // The caller's map, only handed on at this level.
  SortedLayerMap& m_rMapLayers;
};

// Accepts layer children and no attributes; it keeps no results itself and passes the map on to
// each child.
class CXMLEltParse_layers : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;  // "layers"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, SortedLayerMap& rMapLayers);
  CXMLEltParse_layers(const CXMLElementParserPtr& spParentParser, SortedLayerMap& rMapLayers);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override;

 private:
  SortedLayerMap& m_rMapLayers;
};

// Looks up or creates one layer by its required hash, then hands it to the chunk handlers.
class CXMLEltParse_layers_layer : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;   // "layer"
  static const CBWString STR_ATTR_HASH;  // "hash"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, SortedLayerMap& rMapLayers);
  CXMLEltParse_layers_layer(const CXMLElementParserPtr& spParentParser, SortedLayerMap& rMapLayers);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override;

 private:
  SortedLayerMap& m_rMapLayers;
  // Null until HandleStart succeeds; afterwards shared with the map, so chunks added through it
  // show up there at once.
  CLayerPtr m_spLayer;
};

// Collects one chunk while its element is open and gives it to the layer in HandleEnd.
class CXMLEltParse_layers_layer_chunk : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;           // "chunk"
  static const CBWString STR_ATTR_HASH;          // "hash"
  static const CBWString STR_ATTR_SIZE;          // "size"
  static const CBWString STR_ATTR_ARCHIVE_SIZE;  // "archive-size"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CLayerPtr& spLayer);
  CXMLEltParse_layers_layer_chunk(const CXMLElementParserPtr& spParentParser, const CLayerPtr& spLayer);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override;

 private:
  // The layer that receives the chunk, shared with the parent handler.
  CLayerPtr m_spLayer;
  // Created in HandleStart, so child handlers can be made only after that has succeeded.
  CChunkPtr m_spChunk;
};

// Gathers the element's text and adds it to the chunk as a download address when the element ends.
class CXMLEltParse_layers_layer_chunk_address : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;  // "address"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CChunkPtr& spChunk);
  CXMLEltParse_layers_layer_chunk_address(const CXMLElementParserPtr& spParentParser, const CChunkPtr& spChunk);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  bool HandleCharData(const CBWString& rStrCharData) override;

 private:
  CChunkPtr m_spChunk;
  // Grows with each HandleCharData call and is complete only in HandleEnd.
  CBWString m_strAddress;
};

// Adds one file to the chunk from three required attributes. HandleChildElement is not overridden,
// so child elements are left to the base class.
class CXMLEltParse_layers_layer_chunk_file : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;   // "file"
  static const CBWString STR_ATTR_HASH;  // "hash"
  static const CBWString STR_ATTR_PATH;  // "path"
  static const CBWString STR_ATTR_SIZE;  // "size"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CChunkPtr& spChunk);
  CXMLEltParse_layers_layer_chunk_file(const CXMLElementParserPtr& spParentParser, const CChunkPtr& spChunk);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;

 private:
  // The parent's chunk, which is not yet part of the layer while files are being added to it.
  CChunkPtr m_spChunk;
};
