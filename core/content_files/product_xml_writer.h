// CProductXMLWriter: writes a CProduct as a product document into a new file, with the
// product reader's element and attribute names.
//
// The document holds what only it can hold: playables that have documents of their own,
// read again at every load, are left out with the release layers that only they play.
// Those are saves while they are kept in the product's save sub-folder (each has its
// product save document there) and the user's mods (each has its mod document in the
// user's mods folder); writing them here too would make the next load read them twice.
//
// A save already in its own folder there is known by what the product records (its own
// layer's folder is the save's folder): nothing on disk is looked at for it, so no state of
// a save's folder (emptied, its document gone, a link or a pipe at its name) can stop the
// document from being written. Only a save that the document itself still holds (an older
// form, its layer elsewhere) moves out into its own folder first (WriteSaves); one that
// cannot move is that save's damage alone: it stays in this document, as it was.
//
// Lives on the caller's stack for one write, on one thread. It reads the product and
// never changes it, except for the saves it moves out (their layers' folders). The product
// is not owned and must outlive the writer.
#pragma once

#include <set>

#include "common/xml/xml_writer.h"
#include "core/content_files/internal/product_doc_element_writer.h"
#include "core/model/layer.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"

class CBufferedFileConsumer;
class CDataConsumer;
namespace platform {
class HeldFolder;
}  // namespace platform

class CProductXMLWriter {
 public:
  explicit CProductXMLWriter(CProduct* pProduct);
  CProductXMLWriter(const CProductXMLWriter&) = delete;
  CProductXMLWriter& operator=(const CProductXMLWriter&) = delete;

  static bool WriteProductFile(CProduct* pProduct, const CBWString& rStrFilename);
  // Replaces the document rStrName directly in rFolder, the product's folder held open, in
  // one step: saves that leave the document are moved out through rFolder (WriteSavesIn),
  // then a temporary file named by szTempPattern (CReplacementFile's pattern) is created
  // there exclusively through no link, written through its descriptor, flushed and renamed
  // over the name in the same folder. A failure leaves the old document (or none) and no
  // temporary file, its cause logged and in fs_last_error.
  static bool WriteProductFileIn(CProduct* pProduct, const platform::HeldFolder& rFolder, const CBWString& rStrName,
                                 const char* szTempPattern);

  // Creates the file exclusively (an existing one is never touched) and writes the whole
  // document. A failure after creation leaves a partial file behind: callers write to a
  // temporary name and rename it into place only on success.
  bool WriteProductFile(const CBWString& rStrFilename);
  // Moves every save the document still holds out into its own folder with its own
  // document; a save that cannot move (logged) stays in the document. False only on a fault
  // of the product in memory, never for the state of a save's folder.
  bool WriteSaves();
  // The same through the product's folder held open as rProductFolder
  // (CProductSaveXMLWriter::MoveSaveToOwnFolderIn): no name below it reached by a path.
  bool WriteSavesIn(const platform::HeldFolder& rProductFolder);
  // Whether the save is recorded in its own folder: its own layer's folder is the save's
  // folder in the saves folder (either form of its name). Decided on the product alone.
  bool IsInItsOwnFolder(const CPlayablePtr& spSave) const;
  // The document alone (no save moved) into the file open for writing as fd, through the
  // descriptor, which stays the caller's. A failure leaves a partial file.
  bool WriteDocumentInto(int fd, const CBWString& rStrNameForLog);

  bool StartProductDoc(CDataConsumer* pOutputConsumer);
  // The release has nothing of its own to say here (see WriteReleases).
  bool HoldsOnlySavesOfTheirOwn(const CReleasePtr& spRelease) const;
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
  // The whole document into the stream, closed at the end; rStrName names it in the log.
  bool WriteDocument(CBufferedFileConsumer& rStream, const CBWString& rStrName);
  bool IsInModsDirectory(const CLayerPtr& spLayer) const;
  // A save kept in the save sub-folder (but one that could not move there), or a mod read
  // from the user's mods folder.
  bool HasOwnDocument(const CPlayablePtr& spPlayable) const;
  // A save the document holds that could not move out: noted, and written here as it was.
  void KeepInDocument(const CPlayablePtr& spSave);
  // A layer whose folder is in the saves folder, where saves have documents of their own.
  bool IsInSavesFolder(const CLayerPtr& spLayer) const;
  // A layer in the saves folder, or one that is the first layer of a playable with its own
  // document (its save layer, or the mod's folder), or a mod's folder, and that no playable
  // written here plays.
  bool IsLayerOfOwnDocument(const CReleasePtr& spRelease, const CLayerPtr& spLayer) const;

  CProduct* m_pProduct;
  CXMLWriter m_objWriter;
  content_files_internal::CProductDocElementWriter m_objElements;  // writes through m_objWriter
  bool m_bSavesHaveOwnDocuments;
  CBWString m_strModsDirectory;  // empty unless the product read mods
  // The saves that stay in this document (KeepInDocument).
  std::set<const CPlayable*> m_setKeptSaves;
};
