// CProductSaveXMLWriter: writes a product that holds saved games as a product save
// document ("product_save.xml" of a save folder), with the product reader's names: per
// release only the save layers of its playables, and those playables.
//
// Lives on the caller's stack for one write, on one thread. It reads the product and never
// changes it; the product is not owned and must outlive the writer.
#pragma once

#include <cstdint>

#include "common/xml/xml_writer.h"
#include "core/content_files/internal/product_doc_element_writer.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"

class CDataConsumer;
namespace platform {
class HeldFolder;
class WrittenTree;
}  // namespace platform

class CProductSaveXMLWriter {
 public:
  explicit CProductSaveXMLWriter(CProduct* pProduct);
  CProductSaveXMLWriter(const CProductSaveXMLWriter&) = delete;
  CProductSaveXMLWriter& operator=(const CProductSaveXMLWriter&) = delete;

  static bool WriteProductFile(CProduct* pProduct, const CBWString& rStrFilename);
  static bool WriteProductFile(const CProductPtr& spProduct, const CBWString& rStrFilename);
  // Writes the document rStrName (a new save's "product_save.xml") directly in rFolder, held
  // open, where it must not exist yet: a temporary file beside it, created there through no
  // link, written through its descriptor, flushed and renamed to the name in the same folder
  // only when whole, never replacing a file. A failure leaves no file of either name, its
  // cause logged and in fs_last_error.
  static bool WriteProductFileIn(CProduct* pProduct, const platform::HeldFolder& rFolder, const CBWString& rStrName);
  static bool WriteProductFileIn(const CProductPtr& spProduct, const platform::HeldFolder& rFolder,
                                 const CBWString& rStrName);
  // The same in the root of a tree being written (a new save's folder), which remembers the
  // document as one of the files written into it (platform::WrittenTree::NoteFile).
  static bool WriteProductFileIn(const CProductPtr& spProduct, platform::WrittenTree& rTree, const CBWString& rStrName);

  // Moves one save of a product document out into its own save folder: builds the product
  // of that one save, renames the save layer's folder to the save folder and writes the
  // save's document there. Nothing is removed but an empty save folder in the way; a save
  // folder that already holds files is refused, and when the document cannot be written the
  // folder is renamed back, so a failure leaves the save where it was.
  static bool MoveSaveToOwnFolder(CProduct* pProduct, const CPlayablePtr& spPlayable,
                                  const CBWString& rStrSaveLayerDir);
  // The same through the product's folder held open as rProductFolder: the saves folder is
  // opened (or made) in it and the save layer's folder, which must lie inside the product
  // folder, is reached from it element by element, no link followed; the rename goes between
  // the two held folders and counts only while the new name leads to the folder moved (else
  // it is renamed back and refused); the document is written into the save folder held. A
  // save whose folder already holds its document is left as it is (true).
  static bool MoveSaveToOwnFolderIn(CProduct* pProduct, const CPlayablePtr& spPlayable,
                                    const platform::HeldFolder& rProductFolder);

  // The size in bytes of the document the writer writes of the product, composed in memory
  // and counted: nothing is written. False (logged) where it cannot be composed.
  static bool MeasureDocument(const CProductPtr& spProduct, uint64_t& ruBytes);

  // True when the whole document was written to a file that did not exist before. The
  // document goes to a temporary file beside it first and is renamed into place only
  // when whole, so a failed write leaves no file of that name.
  bool WriteProductFile(const CBWString& rStrFilename);

  bool StartProductDoc(CDataConsumer* pOutputConsumer);
  bool WriteReleases();
  bool WriteRelease(const CReleasePtr& spRelease);
  bool WriteReleaseLayers(const CReleasePtr& spRelease);
  bool WriteReleaseLayer(const CNamedLayerPtr& spNamedLayer);
  bool WritePlayables(const CReleasePtr& spRelease);
  bool WriteLocales(const CReleasePtr& spRelease);
  bool WritePlayable(const CPlayablePtr& spPlayable);
  bool WritePlayableClientPlayable(const CPlayablePtr& spPlayable);
  bool WritePlayableParameters(const CPlayablePtr& spPlayable);
  bool WritePlayableLayers(const CPlayablePtr& spPlayable);
  bool WritePlayableNames(const CPlayablePtr& spPlayable);
  bool WritePlayableDescriptions(const CPlayablePtr& spPlayable);
  // Closes the product element and the document; always true.
  bool EndProductDoc();

 private:
  // The whole document into the output; rStrName names it in the log.
  bool ComposeDocument(CDataConsumer* pOutput, const CBWString& rStrName);
  // The same, refused (logged) where it comes out larger than its reader takes
  // (CProductSaveXMLParser::MaxDocumentBytes): the callers then put nothing in place.
  bool WriteDocument(CDataConsumer* pOutput, const CBWString& rStrName);

  CProduct* m_pProduct;
  CXMLWriter m_objWriter;
  content_files_internal::CProductDocElementWriter m_objElements;  // writes through m_objWriter
};
