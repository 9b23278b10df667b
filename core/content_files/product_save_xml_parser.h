// CProductSaveXMLParser: lays the "product_save.xml" of a save folder under the product's
// ".savelayers" folder over a product already loaded from its product document: the save
// layer and the save playable go into the release the document names (or the newest).
//
// A reader and its handlers belong to the thread that runs the parse; the product is
// shared with the caller, who must not use it from another thread meanwhile. The reader
// adds to the product and never rolls back what a refused document left behind.
#pragma once

#include "common/xml/pindle_parser.h"
#include "common/xml/xml_element_parser.h"
#include "core/content_files/product_xml_parser.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"

class CProductSaveXMLParser : public CPindleParser {
 public:
  explicit CProductSaveXMLParser(const CProductPtr& spProduct);

  // Reads one product save document into the product.
  static bool ParseProductFile(const CBWString& rStrFilename, const CProductPtr& spProduct);
  // Reads the document of every save folder; a broken one is reported and the others are
  // still read. A missing saves folder has no saves: true.
  static bool ParseSavesDirectory(const CBWString& rStrSavesDirectory, const CProductPtr& spProduct);
  // Reads the one save whose playable has that hash (a full SHA-256 text: it names the
  // folder), then folds save-only releases into the newest release.
  static bool ParseSavePlayableDirectory(const CBWString& rStrSavesDirectory, const CBWString& rStrPlayableHash,
                                         const CProductPtr& spProduct);
};

// Folds every release that holds only save playables into the newest release and removes it.
bool MergeSavesIntoLatestRelease(const CProductPtr& spProduct);
// Adds the other release's named layers and playables (shared, not copied) to the final one.
bool MergeReleases(const CReleasePtr& spFinalRelease, const CReleasePtr& spRelease);

// Document level: accepts only <product>.
class CXMLEltParse_DocProductSave : public CXMLElementParser {
 public:
  static CXMLElementParserPtr Create(const CProductPtr& spProduct);
  explicit CXMLEltParse_DocProductSave(const CProductPtr& spProduct);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override;

 private:
  CProductPtr m_spProduct;
};

// <product name="...">: names the loaded product; holds the releases.
class CXMLEltParse_product_save : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;   // "product"
  static const CBWString STR_ATTR_NAME;  // "name"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CProductPtr& spProduct);
  CXMLEltParse_product_save(const CXMLElementParserPtr& spParentParser, const CProductPtr& spProduct);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override;

 private:
  CProductPtr m_spProduct;
};

// <release version="...">: selects the product's release of that version, else the newest;
// never creates one.
class CXMLEltParse_product_save_release : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;       // "release"
  static const CBWString STR_ATTR_VERSION;   // "version"
  static const CBWString STR_ATTR_UPDATING;  // "updating" (accepted, not used)

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CProductPtr& spProduct);
  CXMLEltParse_product_save_release(const CXMLElementParserPtr& spParentParser, const CProductPtr& spProduct);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override;

 private:
  CProductPtr m_spProduct;
  CReleasePtr m_spRelease;
};

// <extension-path>: as in the product document (sets the path only when there is none).
class CXMLEltParse_product_save_release_extensionpath : public CXMLEltParse_product_release_extensionpath {
 public:
  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CReleasePtr& spRelease);
  using CXMLEltParse_product_release_extensionpath::CXMLEltParse_product_release_extensionpath;
};

// <layer name="..." hash="..." size="..."> of a release: a layer given by hash lives in the
// saves folder; a directory is relative to the product folder, as in the product document.
class CXMLEltParse_product_save_release_layer : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;        // "layer"
  static const CBWString STR_ATTR_NAME;       // "name"
  static const CBWString STR_ATTR_DIRECTORY;  // "directory"
  static const CBWString STR_ATTR_HASH;       // "hash"
  static const CBWString STR_ATTR_SIZE;       // "size"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CReleasePtr& spRelease);
  CXMLEltParse_product_save_release_layer(const CXMLElementParserPtr& spParentParser, const CReleasePtr& spRelease);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;

 private:
  CReleasePtr m_spRelease;
};

// <locale name="..." value="...">: as in the product document.
class CXMLEltParse_product_save_release_locale : public CXMLEltParse_product_release_locale {
 public:
  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CReleasePtr& spRelease);
  using CXMLEltParse_product_release_locale::CXMLEltParse_product_release_locale;
};

// <playable ...>: made at the start tag and added to the selected release at the end tag;
// its first layer element names the save's layer.
class CXMLEltParse_product_save_release_playable : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;          // "playable"
  static const CBWString STR_ATTR_HASH;         // "hash"
  static const CBWString STR_ATTR_OWNER;        // "owner"
  static const CBWString STR_ATTR_TYPE;         // "type"
  static const CBWString STR_ATTR_NAME;         // "name"
  static const CBWString STR_ATTR_VERSION;      // "version"
  static const CBWString STR_ATTR_CREATE_TIME;  // "create-time"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CReleasePtr& spRelease);
  CXMLEltParse_product_save_release_playable(const CXMLElementParserPtr& spParentParser,
                                             const CReleasePtr& spRelease);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override;

 private:
  CReleasePtr m_spRelease;
  CPlayablePtr m_spPlayable;
  bool m_bSkipPlayable = false;  // set by <layer> children
  bool m_bSaveLayer = true;      // handed to the first <layer> child only
};

// <description locale="...">: as in the product document.
class CXMLEltParse_product_save_release_playable_description
    : public CXMLEltParse_product_release_playable_description {
 public:
  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable);
  using CXMLEltParse_product_release_playable_description::CXMLEltParse_product_release_playable_description;
};

// <layer name="..."> of a playable: as in the product document; the first one of a playable
// also moves the save layer's folder to the save folder named after the playable's hash.
class CXMLEltParse_product_save_release_playable_layer : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;   // "layer"
  static const CBWString STR_ATTR_NAME;  // "name"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable,
                                     bool& rbSkipPlayable, bool bSaveLayer);
  CXMLEltParse_product_save_release_playable_layer(const CXMLElementParserPtr& spParentParser,
                                                   const CPlayablePtr& spPlayable, bool& rbSkipPlayable,
                                                   bool bSaveLayer);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;

 private:
  bool SetSaveLayerDir(const CNamedLayerPtr& spNamedLayer);

  CPlayablePtr m_spPlayable;
  bool& m_rbSkipPlayable;  // the parent handler's flag; the parent outlives this handler
  bool m_bSaveLayer;
};

// <name locale="...">: as in the product document.
class CXMLEltParse_product_save_release_playable_name : public CXMLEltParse_product_release_playable_name {
 public:
  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable);
  using CXMLEltParse_product_release_playable_name::CXMLEltParse_product_release_playable_name;
};

// <client-playable hash="...">: as in the product document.
class CXMLEltParse_product_save_release_playable_clientplayable
    : public CXMLEltParse_product_release_playable_clientplayable {
 public:
  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable);
  using CXMLEltParse_product_release_playable_clientplayable::CXMLEltParse_product_release_playable_clientplayable;
};

// <parameters>: as in the product document.
class CXMLEltParse_product_save_release_playable_parameters
    : public CXMLEltParse_product_release_playable_parameters {
 public:
  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable);
  using CXMLEltParse_product_release_playable_parameters::CXMLEltParse_product_release_playable_parameters;
};
