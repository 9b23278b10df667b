// CProductXMLParser: reads a product document (a product folder's "product.xml", or the
// content warehouse's answer to a product look-up streamed in as it arrives) into a
// CProduct, one handler class per element path.
//
// A reader and its handlers belong to the thread that runs the parse. The product is
// shared with the caller; the reader adds to it and never rolls back what a refused
// element left behind. Callers sharing the product document between processes hold the
// product's named mutex around the parse.
#pragma once

#include <string>

#include "common/xml/pindle_parser.h"
#include "common/xml/xml_element_parser.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"

namespace platform {
class HeldFolder;
}  // namespace platform

class CProductXMLParser : public CPindleParser {
 public:
  explicit CProductXMLParser(const CProductPtr& spProduct);

  // Reads the file into the product; false when the product is null or the document is refused.
  static bool ParseProductFile(const CBWString& rStrFilename, const CProductPtr& spProduct);
  // The same for the document named strName directly in rFolder, held open (a product folder
  // the process holds), read through no link and never by a path: rStrFilename is its path
  // for the log and the layer folders it names. False with nError: ENOENT where there is no
  // document (not logged), else the reason logged.
  static bool ParseProductFileIn(const platform::HeldFolder& rFolder, const std::string& strName,
                                 const CBWString& rStrFilename, const CProductPtr& spProduct, int& nError);
};

// Document level: accepts only <product>.
class CXMLEltParse_DocProduct : public CXMLElementParser {
 public:
  static CXMLElementParserPtr Create(const CProductPtr& spProduct);
  explicit CXMLEltParse_DocProduct(const CProductPtr& spProduct);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override;

 protected:
  // The handler of the top element; the product save document reads its own.
  virtual CXMLElementParserPtr CreateTopElement();

  CProductPtr m_spProduct;
};

// <product name="...">: names the product; holds the releases.
class CXMLEltParse_product : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;   // "product"
  static const CBWString STR_ATTR_NAME;  // "name"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CProductPtr& spProduct);
  CXMLEltParse_product(const CXMLElementParserPtr& spParentParser, const CProductPtr& spProduct);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override;

 protected:
  virtual CXMLElementParserPtr CreateRelease();

  CProductPtr m_spProduct;
};

// <release version="..." updating="true">: made at the start tag, added to the product at the end tag.
class CXMLEltParse_product_release : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;       // "release"
  static const CBWString STR_ATTR_VERSION;   // "version"
  static const CBWString STR_ATTR_UPDATING;  // "updating"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CProductPtr& spProduct);
  CXMLEltParse_product_release(const CXMLElementParserPtr& spParentParser, const CProductPtr& spProduct);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override;

 protected:
  // The handlers of the children that the product save document reads its own way.
  virtual CXMLElementParserPtr CreateLayer();
  virtual CXMLElementParserPtr CreatePlayable();

  CProductPtr m_spProduct;
  CReleasePtr m_spRelease;
};

// <extension-path>: the game module path; the first non-empty one stays.
class CXMLEltParse_product_release_extensionpath : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;  // "extension-path"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CReleasePtr& spRelease);
  CXMLEltParse_product_release_extensionpath(const CXMLElementParserPtr& spParentParser, const CReleasePtr& spRelease);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  bool HandleCharData(const CBWString& rStrCharData) override;

 private:
  CReleasePtr m_spRelease;
  CBWString m_strExtensionPath;
};

// <layer name="..." directory="..." hash="..." size="...">: a named layer of the release, by
// explicit directory (relative to the product folder) or by hash and size.
class CXMLEltParse_product_release_layer : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;        // "layer"
  static const CBWString STR_ATTR_NAME;       // "name"
  static const CBWString STR_ATTR_DIRECTORY;  // "directory"
  static const CBWString STR_ATTR_HASH;       // "hash"
  static const CBWString STR_ATTR_SIZE;       // "size"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CReleasePtr& spRelease);
  CXMLEltParse_product_release_layer(const CXMLElementParserPtr& spParentParser, const CReleasePtr& spRelease);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;

 protected:
  // The directory attribute names a folder inside the product folder ("." is the product
  // folder itself).
  virtual bool IsAllowedLayerDirectory(const CBWString& strDirectory) const;
  // The folder that holds the folders of layers given by hash: the product folder.
  virtual bool GetHashLayerFolder(const CProductPtr& spProduct, CBWString& strFolder) const;

  CReleasePtr m_spRelease;
};

// <locale name="..." value="...">: one entry of the release's locale table.
class CXMLEltParse_product_release_locale : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;    // "locale"
  static const CBWString STR_ATTR_NAME;   // "name"
  static const CBWString STR_ATTR_VALUE;  // "value"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CReleasePtr& spRelease);
  CXMLEltParse_product_release_locale(const CXMLElementParserPtr& spParentParser, const CReleasePtr& spRelease);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;

 private:
  CReleasePtr m_spRelease;
};

// <playable ...>: made at the start tag, added to the release at the end tag unless a child
// set the skip flag (an unresolved layer) or the saves location keeps saves elsewhere.
class CXMLEltParse_product_release_playable : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;          // "playable"
  static const CBWString STR_ATTR_HASH;         // "hash"
  static const CBWString STR_ATTR_OWNER;        // "owner"
  static const CBWString STR_ATTR_TYPE;         // "type"
  static const CBWString STR_ATTR_NAME;         // "name"
  static const CBWString STR_ATTR_VERSION;      // "version"
  static const CBWString STR_ATTR_CREATE_TIME;  // "create-time"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CReleasePtr& spRelease);
  CXMLEltParse_product_release_playable(const CXMLElementParserPtr& spParentParser, const CReleasePtr& spRelease);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override;

 protected:
  // Owner and version must not be empty.
  virtual bool RequireOwnerOrVersion(const AttribMap& mapAttribs, const CBWString& strAttr,
                                     const CBWString& strValue) const;
  // Saves are left out where the saves location keeps them in other documents.
  virtual bool SkipsSavesKeptElsewhere() const { return true; }
  virtual CXMLElementParserPtr CreateLayer();

  CReleasePtr m_spRelease;
  CPlayablePtr m_spPlayable;
  bool m_bSkipPlayable = false;  // set by <layer> children
};

// <description locale="...">: the playable's description for a locale; may be empty.
class CXMLEltParse_product_release_playable_description : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;     // "description"
  static const CBWString STR_ATTR_LOCALE;  // "locale"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable);
  CXMLEltParse_product_release_playable_description(const CXMLElementParserPtr& spParentParser,
                                                    const CPlayablePtr& spPlayable);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  bool HandleCharData(const CBWString& rStrCharData) override;

 private:
  CPlayablePtr m_spPlayable;
  CBWString m_strLocale;
  CBWString m_strDescription;
};

// <layer name="...">: appends a named layer of the release to the playable; an unknown name
// sets the playable handler's skip flag instead of refusing the document.
class CXMLEltParse_product_release_playable_layer : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;   // "layer"
  static const CBWString STR_ATTR_NAME;  // "name"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable,
                                     bool& rbSkipPlayable);
  CXMLEltParse_product_release_playable_layer(const CXMLElementParserPtr& spParentParser,
                                              const CPlayablePtr& spPlayable, bool& rbSkipPlayable);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;

 protected:
  // Work on the resolved named layer before the playable gets it; false refuses the element.
  virtual bool PrepareNamedLayer(const CNamedLayerPtr& /*spNamedLayer*/) { return true; }

  CPlayablePtr m_spPlayable;
  bool& m_rbSkipPlayable;  // the parent handler's flag; the parent outlives this handler
};

// <name locale="...">: the playable's name for a locale; must not be empty.
class CXMLEltParse_product_release_playable_name : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;     // "name"
  static const CBWString STR_ATTR_LOCALE;  // "locale"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable);
  CXMLEltParse_product_release_playable_name(const CXMLElementParserPtr& spParentParser,
                                             const CPlayablePtr& spPlayable);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  bool HandleCharData(const CBWString& rStrCharData) override;

 private:
  CPlayablePtr m_spPlayable;
  CBWString m_strLocale;
  CBWString m_strName;
};

// <client-playable hash="...">: the playable this save was made from.
class CXMLEltParse_product_release_playable_clientplayable : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;   // "client-playable"
  static const CBWString STR_ATTR_HASH;  // "hash"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable);
  CXMLEltParse_product_release_playable_clientplayable(const CXMLElementParserPtr& spParentParser,
                                                       const CPlayablePtr& spPlayable);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;

 private:
  CPlayablePtr m_spPlayable;
};

// <parameters>: the playable's parameter string; the last one wins.
class CXMLEltParse_product_release_playable_parameters : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;  // "parameters"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable);
  CXMLEltParse_product_release_playable_parameters(const CXMLElementParserPtr& spParentParser,
                                                   const CPlayablePtr& spPlayable);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  bool HandleCharData(const CBWString& rStrCharData) override;

 private:
  CPlayablePtr m_spPlayable;
  CBWString m_strParameters;
};
