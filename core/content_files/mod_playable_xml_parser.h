// CModPlayableXMLParser: reads the "mod_playable.xml" of each mod folder in the user's
// mods folder of a product: each adds the mod folder as a layer and a playable that plays
// its release with that layer in front.
//
// A reader and its handlers belong to the thread that runs the parse; the product is
// shared with the caller, who must not use it from another thread meanwhile. The reader
// adds to the product and never rolls back what a refused document left behind.
#pragma once

#include "common/xml/pindle_parser.h"
#include "common/xml/xml_element_parser.h"
#include "core/content_files/internal/playable_doc_element_parsers.h"
#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/model/playable_type.h"
#include "core/model/product.h"
#include "core/model/release.h"

class CModPlayableXMLParser : public CPindleParser {
 public:
  // "mod_playable.xml"
  static const CBWString STR_MOD_PLAYABLE_FILE_NAME;

  explicit CModPlayableXMLParser(const CProductPtr& spProduct);

  // Reads the document of every sub-folder of the mods folder; a broken one is reported
  // and the others are still read. A missing folder has no mods: true.
  static bool ParseModsDirectory(const CBWString& rStrDirectory, const CProductPtr& spProduct);
};

// What the mod element's start tag gives to its end tag.
struct ModArgs {
  PlayableType m_eType = PLAYABLE_TYPE_COUNT;
  CBWString m_strName;
  CNamedLayerPtr m_spLayer;  // the mod folder as the mod's layer
};

// <mod product="..." release="..." type="..." name="...">: makes the mod playable at the
// start tag; the mod layer and the playable join the release at the end tag.
class CXMLEltParse_mod : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;      // "mod"
  static const CBWString STR_ATTR_PRODUCT;  // "product"
  static const CBWString STR_ATTR_RELEASE;  // "release"
  static const CBWString STR_ATTR_TYPE;     // "type"
  static const CBWString STR_ATTR_NAME;     // "name"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CProductPtr& spProduct);
  CXMLEltParse_mod(const CXMLElementParserPtr& spParentParser, const CProductPtr& spProduct);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override;

 private:
  bool MakeModLayer();

  CProductPtr m_spProduct;
  ModArgs m_objModArgs;
  CPlayablePtr m_spPlayable;
  CReleasePtr m_spRelease;
  bool m_bSkipLayer = false;  // raised by <layer> children for a name the release lacks
};

// <parameters>: the mod playable's parameter string; must not be empty.
class CXMLEltParse_mod_params : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;  // "parameters"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CProductPtr& spProduct,
                                     const CPlayablePtr& spModPlayable);
  CXMLEltParse_mod_params(const CXMLElementParserPtr& spParentParser, const CProductPtr& spProduct,
                          const CPlayablePtr& spModPlayable);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  bool HandleCharData(const CBWString& rStrCharData) override;

 private:
  CProductPtr m_spProduct;
  CPlayablePtr m_spModPlayable;
  CBWString m_strParams;
};

// <layer name="...">: appends a named layer of the release to the mod playable; an unknown
// name only drops that layer.
class CXMLEltParse_mod_layer : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;   // "layer"
  static const CBWString STR_ATTR_NAME;  // "name"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable,
                                     bool& rbSkipLayer);
  CXMLEltParse_mod_layer(const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable, bool& rbSkipLayer);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;

 private:
  CPlayablePtr m_spPlayable;
  bool& m_rbSkipLayer;  // the parent handler's flag; the parent outlives this handler
};

// <description locale="...">: the mod's description for a locale; may be empty.
using CXMLEltParse_mod_description = content_files_internal::CXMLEltParse_playable_description;

// <name locale="...">: the mod's name for a locale; must not be empty.
using CXMLEltParse_mod_name = content_files_internal::CXMLEltParse_playable_name;
