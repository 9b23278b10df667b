// CLibrarianChangePlan_AddSavePlayable: turns a saved game into installed content. The save
// folder that the game client wrote becomes a single-chunk layer of the product. The folder
// is outside input: it is opened once through no link, checked and then held until the plan
// ends (CHandedSaveFolder), and the save's release must be installed or kept for saves. On
// a disk lane, the save is put together in a new folder of the product folder
// (CLibrarianOperGatherSave: the folder made by the product folder's owner and held, the
// game's files copied in through it, regular files and folders only, the copies hashed,
// the chunk list written); the plan writes the save's own document there through the folder
// held, takes a READ lock on the layer, and on a disk lane again has the owner put the
// folder in place in one rename (the saves folder, where saves have documents of their own;
// else a layer folder named by its hash), documents and all, and only as it was written.
// Where the save's folder is there already (the same save made before, or by another
// petition that held the lock first), it is judged through the folders held
// (CSaveFolderJudge): only a folder known to be this save (its own chunk list names this
// save's files, or without a readable list each file it holds is one of them) may serve or be
// replaced. One whose files and own document are all there as this save's serves as it is;
// one that is not whole is replaced by the new folder in the same one rename, once the lock
// has become a WRITE; a folder holding other files, another save of the same identity, or a
// link at the saves folder's or the save's name refuses the save, the game's folder and the
// folder there left as they were. So a game playing the same files (a save made again with
// no progress) holds back only the replacement of a damaged copy; another plan reading or
// writing the layer holds back the whole look. It then writes the save's document beside
// product.xml, records the new save playable in the installed product (only while the
// release still names, with their folders, the layers the save keeps: an update may have
// dropped them since the check), and only then, on a disk lane, removes from the game's
// folder the files it copied that are unchanged since (CLibrarianOperEmptyHandedFolder),
// once the save is looked at again just before: a folder it put in place as written (each
// file with the size and change time its copy left it with), a folder that served as it was
// hashed again against its chunk list with its own document read again. Where that look
// fails the record is withdrawn and the plan ends in ERROR, the game's folder as it is. The
// new playable's hash and the document's path come back in the status.
//
// Its steps, one at a time on the main thread (Execute), each with what moves it on and what
// an ERROR there leaves:
//   measure  - composes the save's own document in memory (CheckOwnDocumentSize): gather.
//              ERROR (too large to read back): nothing copied, nothing made in the product folder.
//   gather   - copies the game's folder into a new one on a lane (CreateLayer); on its end: document.
//              ERROR: the new folder deleted; product.xml and the game's folder as they were.
//   document - writes the save's own document into it (TakeGatheredSave); written: lock.
//              ERROR: as at gather.
//   lock     - asks a READ lock on the layer (AcquireLock); granted: look; refused: waits, asks again.
//   look     - where another plan holds the layer (READ or WRITE), the READ lock becomes a WRITE
//              first (refused: waits without a lock, looks afresh); then reads the save's
//              folder there on a lane (LookAtSaveFolder); on its end: compare.
//              ERROR: as at gather, the folder there as it was.
//   compare  - takes the verdict (TakeLook): none: place; whole: record; not whole: the READ lock
//              becomes a WRITE (refused: waits without a lock, looks afresh), then place; a folder
//              not known to be this save, another save or a link: ERROR, as at look.
//   place    - renames the new folder into place on a lane (QueuePlace; a damaged copy swapped
//              out to the new folder's name); on its end: record.
//              ERROR: what the rename put there taken back out (a damaged copy back in place),
//              the new folder deleted; product.xml and the game's folder as they were.
//   record   - reads the save's document beside product.xml as it is, writes it anew, then
//              product.xml (RecordSave): empty.
//              ERROR: a folder put where none was taken back and deleted (a copy that replaced a
//              damaged one stays: the same save, whole), the save's document as it was; a
//              product.xml that cannot be written ends the service, its memory as the file.
//   empty    - on a lane, looks at the save again (LookAgainAtSave), then removes what was taken
//              from the game's folder (IsGameFolderEmptied); on its end: the lock goes, the old
//              copy a replaced one left is deleted, FINISHED.
//              ERROR (the look failed): the record withdrawn (WithdrawRecord): a folder put where
//              none was taken back and deleted, a damaged copy it replaced back in place, the
//              save's document beside product.xml with its earlier bytes or removed, product.xml
//              and the product in memory as before the record; the game's folder as it was.
// The lock is held from its grant to the end, so no writer is at the layer while a record is
// withdrawn. Until the save is recorded the game's folder is written to in one way only: as
// it is listed, a file that a removal killed earlier left under its private name goes back
// under its own name where that is free (CHandedSaveFolder), so that the folder is again as
// the game left it. Nothing else there is made, renamed or removed before the look that
// precedes the removal, and a refused save leaves nothing behind there. Main thread only;
// needs no warehouse and no authorization.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/librarian/librarian_change_plan.h"
#include "core/librarian/librarian_oper_empty_handed_folder.h"
#include "core/model/save_playable_desc.h"

class CHandedSaveFolder;
class CLibrarianOperGatherSave;
class CLibrarianOperLookAtSaveFolder;
class CLibrarianOperPlaceSave;
class CSaveFolderJudge;
class CLibrarianChangePlan_AddSavePlayable;
namespace platform {
class FileSystemFlush;
class WrittenTree;
}  // namespace platform
using CLibrarianChangePlan_AddSavePlayablePtr = std::shared_ptr<CLibrarianChangePlan_AddSavePlayable>;

class CLibrarianChangePlan_AddSavePlayable : public CLibrarianChangePlan {
 public:
  CLibrarianChangePlan_AddSavePlayable(CContentLibrarian* pLibrarian, const CSavePlayableDesc& rDesc);
  ~CLibrarianChangePlan_AddSavePlayable() override;

  static CLibrarianChangePlan_AddSavePlayablePtr Create(CContentLibrarian* pLibrarian, const CSavePlayableDesc& rDesc);
  // Makes the add-save-playable petitions create plans of this kind.
  static void RegisterMaker();

  bool Execute() override;
  void Reset() override;

  // The four stages of a step. Each returns true while its disk work is under way.
  bool CreateLayer();
  bool IsLayerLocked() const;
  bool AcquireLock();
  bool AddSavePlayable();

 protected:
  // Deletes the new save folder, wherever the plan stopped (DeleteNewSave).
  void Abandon() override;
  // Stops the save's disk work at its next step, and marks the service as ending.
  void CutDiskWorkShort() override;

 private:
  // Checks the save's release against the product as it is now; false (noted and logged)
  // to refuse it.
  bool CheckRelease();
  // Checks, before anything is copied, that the save's own document would read back: it is
  // composed in memory of what the petition and the installed product give, and measured
  // against its reader's bound. False (noted and logged, both sizes named) to refuse it.
  bool CheckOwnDocumentSize();
  // The layer and the save's product from the folder put together; its own document there.
  bool TakeGatheredSave();
  // The plan holds the layer's lock as a READ.
  bool HoldsReadLock() const;
  // Another plan holds the layer READ or WRITE.
  bool IsLayerHeldByAnother() const;
  // Turns the held READ lock into a WRITE; refused, the plan waits (BLOCKED_BY_LAYER_LOCKS)
  // without a lock. False on a failure.
  bool TakeWriteLock();
  // Looks at the save's folder under the layer's lock, on a disk lane through the folders
  // held (CLibrarianOperLookAtSaveFolder).
  bool LookAtSaveFolder();
  // The look's verdict: none there gets the new folder, a whole one serves, one that is not
  // whole is replaced, and a link there or another save of the same identity refuses.
  bool TakeLook();
  // Queues the new folder's rename to the save's folder, replacing one there with bReplace.
  bool QueuePlace(bool bReplace);
  // Why the save cannot be recorded now: its release no longer names a layer it keeps, or
  // that layer's folder is gone; empty when it can.
  CBWString WhyKeptLayersAreGone() const;
  // Records the save placed in its folder: its document beside product.xml, product.xml.
  bool RecordSave();
  // The save's document beside product.xml as it was before the record: its earlier bytes
  // back, or where there was none, removed (and that flushed).
  void PutSaveDocumentBack();
  // How the save is looked at again just before the game's files go: a folder this plan put
  // in place as written (CProductFolder::IsSaveAsWritten), one that served as it was by the
  // look again (CSaveFolderJudge: every file hashed, its own document read). Empty when
  // neither can be made.
  CLibrarianOperEmptyHandedFolder::LookAgain LookAgainAtSave() const;
  // Once the save is recorded: removes what it took from the game's folder on a lane, once
  // the save is looked at again and still what was recorded; true once that has ended, with
  // the record withdrawn and the failure noted where the save was not (the game's folder
  // then kept as it is).
  bool IsGameFolderEmptied();
  // Withdraws the record, the folder first (the next start reads saves from the saves
  // folder): a folder this plan put where none was goes back under its new-save name, a
  // damaged copy it replaced is put back (CProductFolder::PutOldSaveBack), then the save's
  // document beside product.xml as it was and product.xml (with the product in memory) as
  // before the record (CLibrarianProduct::WithdrawSaveFromMetadata). What cannot be put back
  // is logged.
  void WithdrawRecord();
  // Deletes the new save folder (what the plan put together, or the old copy a replaced one
  // left under its name); once the service is ending, leaves it to the next start's sweep
  // instead, so that a quit never waits for its deletion.
  void DeleteNewSave();
  // Refuses the petition with the reason, in the log and the plan's failure note.
  bool Refuse(const char* szStep, const CBWString& rStrWhy);

  CSavePlayableDesc m_objSavePlayableDesc;
  CLayerPtr m_spLayer;
  CNamedLayerPtr m_spNamedLayer;
  // The folder the game handed over, held from its check to its removal, and where the
  // save is put together.
  std::shared_ptr<CHandedSaveFolder> m_spHanded;
  std::filesystem::path m_newSave;
  // The new save folder as its owner made it and the gathering wrote it (its root held):
  // the save's own document is written through it, and it is put in place only as written.
  std::shared_ptr<platform::WrittenTree> m_spTree;
  // The flush of the product folder's file system the gathering opened before writing, for
  // a save of more files than are flushed one by one; null otherwise.
  std::shared_ptr<platform::FileSystemFlush> m_spFlush;
  CBWString m_strDestLayerDir;
  // What the save's folder was when looked at under the lock: not there, there and whole
  // (it serves as it is), or there and not whole (replaced).
  enum class SaveFolder { kNotLookedAt, kAbsent, kWhole, kDamaged };
  SaveFolder m_eSaveFolder = SaveFolder::kNotLookedAt;
  // What judged the folder there, kept to look at it again where it served as it was.
  std::shared_ptr<CSaveFolderJudge> m_spJudge;
  // The plan renamed the new save folder to the save's folder.
  bool m_bPlaced = false;
  // The save is recorded: the plan has finished its work but for the game's folder.
  bool m_bRecorded = false;
  // What the record changed in product.xml, and the save's document beside it before the
  // record (m_bEarlierDocument: one was there), for a withdrawal.
  CLibrarianProduct::SaveRecord m_objRecord;
  bool m_bEarlierDocument = false;
  std::string m_strEarlierDocument;
  // The service is ending (CutDiskWorkShort): what the save put together stays for the next
  // start to delete.
  bool m_bServiceEnding = false;
  // The product of the one new save, made with the layer; its playable's hash names the
  // save's folder.
  CProductPtr m_spSaveProduct;
  CBWString m_strPlayableHash;
  CLibrarianLayerLockPtr m_spLayerLock;
  CLibrarianOperGatherSave* m_pOperGather = nullptr;
  CLibrarianOperLookAtSaveFolder* m_pOperLook = nullptr;
  CLibrarianOperPlaceSave* m_pOperPlace = nullptr;
  CLibrarianOperEmptyHandedFolder* m_pOperEmpty = nullptr;
};
