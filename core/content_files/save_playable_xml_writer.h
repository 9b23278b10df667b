// CSavePlayableXMLWriter: writes a save playable as the "save_playable.xml" of its save
// folder in the user's saves folder, with the save playable reader's names.
//
// Lives on the caller's stack for one write, on one thread. It reads the save and its
// product and never changes them; the playable is not owned and must outlive the writer.
#pragma once

#include "common/xml/xml_writer.h"
#include "core/model/playable.h"
#include "core/model/product.h"

class CDataConsumer;

class CSavePlayableXMLWriter {
 public:
  explicit CSavePlayableXMLWriter(CPlayable* pPlayable);
  CSavePlayableXMLWriter(const CSavePlayableXMLWriter&) = delete;
  CSavePlayableXMLWriter& operator=(const CSavePlayableXMLWriter&) = delete;

  // Writes every save and autosave of the product; one failing save is reported and the
  // others are still written. True unless the product is null.
  static bool WriteSavesDirectory(CProduct* pProduct, const CBWString& rStrDirectory);
  // True when the save's document exists afterwards; an existing one is kept as it is.
  static bool WriteSavePlayableFile(CPlayable* pSavePlayable, const CBWString& rStrDirectory);

  // Writes the document to a file that must not exist; the file appears whole or not at all.
  bool WriteSavePlayable(const CBWString& rStrFilename);

  bool StartSaveDoc(CDataConsumer* pOutputConsumer);
  bool WriteSave();
  bool WriteSavedFromPlayable(CPlayable* pPlayable);
  bool WriteSaveParams(CPlayable* pPlayable);
  bool WriteSaveNames(CPlayable* pPlayable);
  bool WriteSaveDescriptions(CPlayable* pPlayable);
  // Closes the save element and the document.
  bool EndSaveDoc();

 private:
  CPlayable* m_pPlayable;
  CXMLWriter m_objWriter;
};
