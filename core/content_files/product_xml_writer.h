// CProductXMLWriter: writes a CProduct as a product document into a new file, with the
// product reader's element and attribute names.
//
// Lives on the caller's stack for one write, on one thread. It reads the product and
// never changes it, except that with saves kept in the product's save sub-folder it first
// moves save playables out into their own documents (WriteSaves). The product is not
// owned and must outlive the writer.
#pragma once

#include "common/xml/xml_writer.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"

class CDataConsumer;

class CProductXMLWriter {
 public:
  explicit CProductXMLWriter(CProduct* pProduct);
  CProductXMLWriter(const CProductXMLWriter&) = delete;
  CProductXMLWriter& operator=(const CProductXMLWriter&) = delete;

  static bool WriteProductFile(CProduct* pProduct, const CBWString& rStrFilename);

  // Creates the file exclusively (an existing one is never touched) and writes the whole
  // document. A failure after creation leaves a partial file behind: callers write to a
  // temporary name and rename it into place only on success.
  bool WriteProductFile(const CBWString& rStrFilename);
  // True when every save playable that had to leave the product document has its own
  // document (or there was nothing to do).
  bool WriteSaves();

  bool StartProductDoc(CDataConsumer* pOutputConsumer);
  bool WriteReleases();
  bool WriteRelease(const CReleasePtr& spRelease);
  bool WriteExtensionPath(const CReleasePtr& spRelease);
  bool WriteReleaseLayers(const CReleasePtr& spRelease);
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
};
