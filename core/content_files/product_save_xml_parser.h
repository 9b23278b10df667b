// CProductSaveXMLParser: lays the "product_save.xml" of a save folder under the product's
// ".savelayers" folder over a product already loaded from its product document: the save
// layer and the save playable go into the release the document names (or the newest).
//
// A reader and its handlers belong to the thread that runs the parse; the product is
// shared with the caller, who must not use it from another thread meanwhile. The reader
// adds to the product and never rolls back what a refused document left behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/xml/pindle_parser.h"
#include "common/xml/xml_element_parser.h"
#include "core/content_files/product_xml_parser.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"

class CProductSaveXMLParser : public CPindleParser {
 public:
  explicit CProductSaveXMLParser(const CProductPtr& spProduct);

  // A save's own document names a release, a playable and a few layers: one larger than
  // this is damaged (or no save's), and is refused unread by every reader below (EFBIG).
  // The one bound on it: its writer writes no larger one, and a save whose document would
  // be larger is refused before anything of it is copied.
  static constexpr uint64_t MaxDocumentBytes() { return 1024 * 1024; }

  // What the document read held: the save playables it added to the product, and how many
  // playables it skipped (a layer name its release lacks, or a release standing in whose
  // layers under those names have other content).
  struct DocumentRead {
    std::vector<CPlayablePtr> vecSaves;
    size_t nSkipped = 0;
  };
  const DocumentRead& GetDocumentRead() const { return m_objRead; }
  // For the playable handlers, as each playable ends.
  void NoteSaveAdded(const CPlayablePtr& spSave) { m_objRead.vecSaves.push_back(spSave); }
  void NotePlayableSkipped() { ++m_objRead.nSkipped; }

  // Reads one product save document into the product.
  static bool ParseProductFile(const CBWString& rStrFilename, const CProductPtr& spProduct);
  // The same for the document strRelPath below rFolder, held open, every element reached
  // through no link and the document read through its descriptor, never by a path;
  // rStrFilename is its path for the log and the names in it. False with nError: ENOENT
  // where there is none (not logged), else the reason logged.
  static bool ParseProductFileIn(const platform::HeldFolder& rFolder, const std::string& strRelPath,
                                 const CBWString& rStrFilename, const CProductPtr& spProduct, int& nError);
  // Reads the document of every save folder; a broken one is reported and the others are
  // still read. Under a save's name (either form) a document that reads is that save only
  // when every playable it holds is taken and is the save the name holds: another save's
  // document there, or one whose playable is skipped, is a save that cannot be read
  // (counted as refused, the saves it added taken out again, so that none is read twice). A
  // missing saves folder has no saves: true.
  static bool ParseSavesDirectory(const CBWString& rStrSavesDirectory, const CProductPtr& spProduct);
  // The same, counting in rnRefused the documents that could not be read.
  static bool ParseSavesDirectory(const CBWString& rStrSavesDirectory, const CProductPtr& spProduct, size_t& rnRefused);
  // The same for the saves folder of the product folder held open as rProductFolder (its
  // path rStrSavesDirectory names it in the log and the documents): the saves folder, each
  // save's folder and each document reached through no link and read through its descriptor,
  // never by a path. Under a save's name (either form), whatever is there and is not a
  // folder holding that save's document, read (a link, which is not followed, a named pipe,
  // a folder without its document, a document that cannot be read, another save's document,
  // one whose playable is skipped, as above) counts in rnRefused, as does a saves folder
  // that is not a folder: only a save whose name is gone is known to be gone. Other names
  // there are no saves and are passed over. A missing saves folder has no saves: true.
  static bool ParseSavesFolderIn(const platform::HeldFolder& rProductFolder, const CBWString& rStrSavesDirectory,
                                 const CProductPtr& spProduct, size_t& rnRefused);
  // Reads the one save whose playable has that hash (a full SHA-256 text: it names the
  // folder), then folds into the newest release the releases that hold saves and nothing
  // else, not even a layer of their own for the saves to play with.
  static bool ParseSavePlayableDirectory(const CBWString& rStrSavesDirectory, const CBWString& rStrPlayableHash,
                                         const CProductPtr& spProduct);
  // The same through the product folder held open as rProductFolder (rStrSavesDirectory is
  // the saves folder's path, for the log and the documents): the saves folder, the save's
  // folder and its document reached through no link and read through its descriptor.
  static bool ParseSavePlayableIn(const platform::HeldFolder& rProductFolder, const CBWString& rStrSavesDirectory,
                                  const CBWString& rStrPlayableHash, const CProductPtr& spProduct);
  // Whether the save of that playable hash has its folder there, a real folder of the saves
  // folder reached through rProductFolder (the whole hash as its name, an older form, or the
  // form saves are made in: CContentFolderNames::FindSaveFolder); rStrFolder its path.
  static bool FindSaveFolderIn(const platform::HeldFolder& rProductFolder, const CBWString& rStrSavesDirectory,
                               const CBWString& rStrPlayableHash, CBWString& rStrFolder);

 private:
  DocumentRead m_objRead;
};

// Folds every release that holds only save playables into the newest release and removes it.
bool MergeSavesIntoLatestRelease(const CProductPtr& spProduct);
// Adds the other release's named layers and playables (shared, not copied) to the final one.
bool MergeReleases(const CReleasePtr& spFinalRelease, const CReleasePtr& spRelease);

// The product save document has the product document's element tree, so its handlers are
// the product document's; they differ only where a save is laid over a loaded product
// rather than read as one. Element and attribute name constants are inherited (same texts).

// Document level: accepts only <product>.
class CXMLEltParse_DocProductSave : public CXMLEltParse_DocProduct {
 public:
  static CXMLElementParserPtr Create(const CProductPtr& spProduct);
  using CXMLEltParse_DocProduct::CXMLEltParse_DocProduct;

 protected:
  CXMLElementParserPtr CreateTopElement() override;
};

// <product name="...">: names the loaded product; holds the releases.
class CXMLEltParse_product_save : public CXMLEltParse_product {
 public:
  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CProductPtr& spProduct);
  using CXMLEltParse_product::CXMLEltParse_product;

 protected:
  CXMLElementParserPtr CreateRelease() override;
};

// <release version="...">: selects the product's release of that version, else the newest;
// never creates one. updating is accepted and not used.
class CXMLEltParse_product_save_release : public CXMLEltParse_product_release {
 public:
  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CProductPtr& spProduct);
  using CXMLEltParse_product_release::CXMLEltParse_product_release;
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;

 protected:
  CXMLElementParserPtr CreateLayer() override;
  CXMLElementParserPtr CreatePlayable() override;

 private:
  // The version the document names where the product has no release of it and the newest
  // stands in; empty otherwise.
  CBWString m_strStandInFor;
};

// <extension-path>: as in the product document (sets the path only when there is none).
using CXMLEltParse_product_save_release_extensionpath = CXMLEltParse_product_release_extensionpath;

// <layer name="..." hash="..." size="..."> of a release: a layer given by hash lives in the
// saves folder; a directory is relative to the product folder, as in the product document.
class CXMLEltParse_product_save_release_layer : public CXMLEltParse_product_release_layer {
 public:
  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CReleasePtr& spRelease);
  using CXMLEltParse_product_release_layer::CXMLEltParse_product_release_layer;

 protected:
  // A folder below the product folder; the product folder itself is not a save's layer.
  bool IsAllowedLayerDirectory(const CBWString& strDirectory) const override;
  // The saves folder: the product folder's ".savelayers".
  bool GetHashLayerFolder(const CProductPtr& spProduct, CBWString& strFolder) const override;
};

// <locale name="..." value="...">: as in the product document.
using CXMLEltParse_product_save_release_locale = CXMLEltParse_product_release_locale;

// <playable ...>: made at the start tag and added to the selected release at the end tag,
// whatever the saves location; its first layer element names the save's layer.
//
// In a release standing in for the one the document names, the layers the save keeps are
// found by name in another release's content: the save is taken only where each of them
// has the hash it was saved with (its playable hash, which covers its layers' hashes, comes
// out the same); else it is skipped, logged, and never plays another release's layer.
class CXMLEltParse_product_save_release_playable : public CXMLEltParse_product_release_playable {
 public:
  // strStandInFor: the version the document names where spRelease stands in for it.
  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CReleasePtr& spRelease,
                                     const CBWString& strStandInFor);
  using CXMLEltParse_product_release_playable::CXMLEltParse_product_release_playable;
  bool HandleEnd() override;

 protected:
  // Owner and version must be present but may be empty: saves of mods and of saves read
  // from the user folder have no owner, and a document the system wrote must read back.
  bool RequireOwnerOrVersion(const AttribMap& mapAttribs, const CBWString& strAttr,
                             const CBWString& strValue) const override;
  bool SkipsSavesKeptElsewhere() const override { return false; }
  CXMLElementParserPtr CreateLayer() override;

 private:
  // Skips the playable where its release stands in for the one it names and the layers it
  // keeps have other content under their names there (logged).
  void CheckStandIn();

  bool m_bSaveLayer = true;   // handed to the first <layer> child only
  CBWString m_strStandInFor;  // the version the document names, where m_spRelease stands in
};

// <description locale="...">: as in the product document.
using CXMLEltParse_product_save_release_playable_description = CXMLEltParse_product_release_playable_description;

// <layer name="..."> of a playable: as in the product document; the first one of a playable
// also moves the save layer's folder to the save folder named after the playable's hash.
class CXMLEltParse_product_save_release_playable_layer : public CXMLEltParse_product_release_playable_layer {
 public:
  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable,
                                     bool& rbSkipPlayable, bool bSaveLayer);
  CXMLEltParse_product_save_release_playable_layer(const CXMLElementParserPtr& spParentParser,
                                                   const CPlayablePtr& spPlayable, bool& rbSkipPlayable,
                                                   bool bSaveLayer);

 protected:
  bool PrepareNamedLayer(const CNamedLayerPtr& spNamedLayer) override;

 private:
  bool m_bSaveLayer;
};

// <name locale="...">: as in the product document.
using CXMLEltParse_product_save_release_playable_name = CXMLEltParse_product_release_playable_name;

// <client-playable hash="...">: as in the product document.
using CXMLEltParse_product_save_release_playable_clientplayable = CXMLEltParse_product_release_playable_clientplayable;

// <parameters>: as in the product document.
using CXMLEltParse_product_save_release_playable_parameters = CXMLEltParse_product_release_playable_parameters;
