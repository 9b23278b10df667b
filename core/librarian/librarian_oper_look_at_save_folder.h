// CLibrarianOperLookAtSaveFolder: a disk operation that finds out what the folder of a save
// being added is, when the same save may have been made before: every look goes through the
// product folder held (CProductFolder::HoldSaveFolder) and the save's folder held below it,
// no link followed and no file opened that could make it wait. The folder is judged by its
// own chunk list, read there: one that lists other files than the save just put together,
// yet gives the same identity (the chunk hash feeds the paths with nothing between them), is
// another save, never written over; one that lists the same files is whole only when each of
// them is there with its bytes and, where saves keep documents of their own, its own
// document is there, a regular file, and names this save. Anything else is a copy that is
// not whole, for the plan to replace.
//
// Created on the main thread by an add-save plan under the layer's lock (the new layer given
// as a snapshot, read only here), performed once on a disk lane, released by its creator; the
// verdict and its reason are read once the status says finished. The queue told to stop
// ends it between two files, or inside a large one (failed).
#pragma once

#include <filesystem>
#include <memory>

#include "common/text/bw_string.h"
#include "common/util/velmora_operation.h"
#include "core/model/layer.h"

class CProductFolder;
namespace platform {
class HeldFolder;
}  // namespace platform

class CLibrarianOperLookAtSaveFolder : public CVelmoraOperation {
 public:
  enum class Verdict {
    kAbsent,     // nothing has the save folder's name: the new folder goes there
    kWhole,      // the same save, whole: it serves as it is
    kNotWhole,   // the same save, damaged or without its document: replaced whole
    kOtherSave,  // another save of the same identity: refused
    kRefused,    // a link, or no folder, at the saves folder's or the save's name: refused
  };

  // spNewLayer: a snapshot of the save's layer just put together (its chunk list and hash).
  // bWithDocument: saves keep a document of their own in their folder.
  CLibrarianOperLookAtSaveFolder(std::shared_ptr<const CProductFolder> spFolder, std::filesystem::path saveFolder,
                                 CLayerPtr spNewLayer, CBWString strPlayableHash, bool bWithDocument);
  bool Perform() override;

  Verdict GetVerdict() const { return m_eVerdict; }
  // What made the verdict other than kAbsent or kWhole, for the log and the refusal.
  const CBWString& GetWhy() const { return m_strWhy; }

 protected:
  ~CLibrarianOperLookAtSaveFolder() override = default;

 private:
  // The verdict on the folder held as rSave; false when the queue stopped the look.
  bool Judge(const platform::HeldFolder& rSave);
  // Compares the folder's own chunk list with the new one: the same files, or the verdict.
  bool ListsTheSameFiles(const CChunk::FileVec& vecNew, const ChunkVec& vecOwn);
  // Whether the folder's own document is there, readable, and names this save.
  bool HasOwnDocument(const platform::HeldFolder& rSave);
  // Whether every file of the chunk list is there with its bytes; false with the verdict
  // set, or on a stop (IsStopped).
  bool HasEveryFile(const platform::HeldFolder& rSave, const CChunk::FileVec& vecNew);
  void Set(Verdict eVerdict, const CBWString& rStrWhy);

  const std::shared_ptr<const CProductFolder> m_spFolder;
  const std::filesystem::path m_saveFolder;
  const CLayerPtr m_spNewLayer;
  const CBWString m_strPlayableHash;
  const bool m_bWithDocument;
  Verdict m_eVerdict = Verdict::kAbsent;
  CBWString m_strWhy;
};
