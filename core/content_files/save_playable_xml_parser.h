// CSavePlayableXMLParser: reads the "save_playable.xml" of each save folder in the user's
// saves folder into save playables of a loaded product, one handler class per element.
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

class CSavePlayableXMLParser : public CPindleParser {
 public:
  // "save_playable.xml"
  static const CBWString STR_SAVE_PLAYABLE_FILE_NAME;

  explicit CSavePlayableXMLParser(const CProductPtr& spProduct);

  // Reads the document of every sub-folder of the saves folder; a broken one is reported
  // and the others are still read. A missing folder has no saves: true.
  static bool ParseSavesDirectory(const CBWString& rStrDirectory, const CProductPtr& spProduct);
};

// What the save element's start tag gives to the rest of the document.
struct SaveArgs {
  PlayableType m_eType = PLAYABLE_TYPE_COUNT;
  CBWString m_strName;
  CBWString m_strVersion;
  CBWString m_strCreateTime;
  CNamedLayerPtr m_spLayer;  // the save folder as the save's layer
};

// <save product="..." type="..." name="..." version="..." create-time="...">: the save; its
// playable is added to the release of the playable it was saved from at the end tag.
class CXMLEltParse_save : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;          // "save"
  static const CBWString STR_ATTR_PRODUCT;      // "product"
  static const CBWString STR_ATTR_TYPE;         // "type"
  static const CBWString STR_ATTR_NAME;         // "name"
  static const CBWString STR_ATTR_VERSION;      // "version"
  static const CBWString STR_ATTR_CREATE_TIME;  // "create-time"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CProductPtr& spProduct);
  CXMLEltParse_save(const CXMLElementParserPtr& spParentParser, const CProductPtr& spProduct);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override;

 private:
  CProductPtr m_spProduct;
  SaveArgs m_objSaveArgs;
  CPlayablePtr m_spPlayable;  // the save playable, set by <playable>
  CReleasePtr m_spRelease;    // the saved-from playable's release, set by <playable>
};

// <playable release="..." name="..." version="...">: finds the playable the save was made
// from and makes the save playable; a save without one is skipped, not refused.
class CXMLEltParse_save_playable : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;      // "playable"
  static const CBWString STR_ATTR_RELEASE;  // "release"
  static const CBWString STR_ATTR_NAME;     // "name"
  static const CBWString STR_ATTR_VERSION;  // "version"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CProductPtr& spProduct,
                                     const SaveArgs& rSaveArgs, CPlayablePtr& rSpPlayable, CReleasePtr& rSpRelease);
  CXMLEltParse_save_playable(const CXMLElementParserPtr& spParentParser, const CProductPtr& spProduct,
                             const SaveArgs& rSaveArgs, CPlayablePtr& rSpPlayable, CReleasePtr& rSpRelease);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;

 private:
  CPlayablePtr FindSavedFromPlayable(const CBWString& strRelease, const CBWString& strName, const CBWString& strVersion,
                                     bool& rbFailed) const;
  bool MakeSavePlayable(const CPlayablePtr& spPlayable);

  CProductPtr m_spProduct;
  SaveArgs m_objSaveArgs;
  CPlayablePtr& m_rSpPlayable;  // the parent's members; the parent outlives this handler
  CReleasePtr& m_rSpRelease;
};

// <params>: the save's own parameter string, replacing the saved-from playable's.
class CXMLEltParse_save_params : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;  // "params"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CProductPtr& spProduct,
                                     const CPlayablePtr& spSavePlayable);
  CXMLEltParse_save_params(const CXMLElementParserPtr& spParentParser, const CProductPtr& spProduct,
                           const CPlayablePtr& spSavePlayable);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  bool HandleCharData(const CBWString& rStrCharData) override;

 private:
  CProductPtr m_spProduct;
  CPlayablePtr m_spSavePlayable;
  CBWString m_strParams;
};

// <name locale="...">: the save's name for a locale; ignored while there is no save playable.
using CXMLEltParse_save_name = content_files_internal::CXMLEltParse_playable_name;

// <description locale="...">: the save's description for a locale; may be empty.
using CXMLEltParse_save_description = content_files_internal::CXMLEltParse_playable_description;
