// CProductDocElementWriter: the elements that the product document and the product save
// document write alike, with the product reader's names: the product element, a release's
// start tag, a release layer, locales, and playables with everything inside them.
//
// Used by CProductXMLWriter and CProductSaveXMLWriter on the thread that writes; it writes
// through the caller's XML writer, which it does not own and which must outlive it.
#pragma once

#include "common/xml/xml_writer.h"
#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/model/release.h"

class CDataConsumer;

namespace content_files_internal {

class CProductDocElementWriter {
 public:
  explicit CProductDocElementWriter(CXMLWriter& rWriter) : m_rWriter(rWriter) {}
  CProductDocElementWriter(const CProductDocElementWriter&) = delete;
  CProductDocElementWriter& operator=(const CProductDocElementWriter&) = delete;

  // Starts the document and opens the product element.
  bool StartProductDoc(CDataConsumer* pOutputConsumer, const CBWString& strProductName);
  // Closes the product element and the document; always true.
  bool EndProductDoc();
  // Opens the release element: version, and updating only when set.
  void StartRelease(const CReleasePtr& spRelease);
  // One empty layer element: directory (when not empty), hash and size (when the layer has
  // a hash), name.
  void WriteReleaseLayer(const CNamedLayerPtr& spNamedLayer, const CLayerPtr& spLayer, const CBWString& strDirectory);
  bool WriteLocales(const CReleasePtr& spRelease);
  bool WritePlayable(const CPlayablePtr& spPlayable);
  bool WritePlayableClientPlayable(const CPlayablePtr& spPlayable);
  bool WritePlayableParameters(const CPlayablePtr& spPlayable);
  bool WritePlayableLayers(const CPlayablePtr& spPlayable);
  bool WritePlayableNames(const CPlayablePtr& spPlayable);
  bool WritePlayableDescriptions(const CPlayablePtr& spPlayable);

 private:
  CXMLWriter& m_rWriter;
};

}  // namespace content_files_internal
