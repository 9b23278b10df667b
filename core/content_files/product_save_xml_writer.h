// CProductSaveXMLWriter: writes a product that holds saved games as a product save
// document ("product_save.xml" of a save folder), with the product reader's names: per
// release only the save layers of its playables, and those playables.
//
// Lives on the caller's stack for one write, on one thread. It reads the product and never
// changes it; the product is not owned and must outlive the writer.
#pragma once

#include "common/xml/xml_writer.h"
#include "core/content_files/internal/product_doc_element_writer.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"

class CDataConsumer;

class CProductSaveXMLWriter {
 public:
  explicit CProductSaveXMLWriter(CProduct* pProduct);
  CProductSaveXMLWriter(const CProductSaveXMLWriter&) = delete;
  CProductSaveXMLWriter& operator=(const CProductSaveXMLWriter&) = delete;

  static bool WriteProductFile(CProduct* pProduct, const CBWString& rStrFilename);
  static bool WriteProductFile(const CProductPtr& spProduct, const CBWString& rStrFilename);

  // Moves one save of a product document out into its own save folder: builds the product
  // of that one save, renames the save layer's folder to the save folder and writes the
  // save's document there. Nothing is removed but an empty save folder in the way; a save
  // folder that already holds files is refused, and when the document cannot be written the
  // folder is renamed back, so a failure leaves the save where it was.
  static bool MoveSaveToOwnFolder(CProduct* pProduct, const CPlayablePtr& spPlayable,
                                  const CBWString& rStrSaveLayerDir);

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
  CProduct* m_pProduct;
  CXMLWriter m_objWriter;
  content_files_internal::CProductDocElementWriter m_objElements;  // writes through m_objWriter
};
