// CProductFolder: the one owner of a product folder in this process. It holds the folder's
// ownership lock against other librarian processes (".librarian.lock", which names the owning
// process while held), knows every name in the folder (ProductFolderName, and for layer folders and
// saves CContentFolderNames, the rule the documents follow), and is the only code that makes,
// stages, flushes, puts in place, retires, sweeps and deletes the folders there. Every name it
// makes, writes, renames or deletes there is reached through the folder it holds (Held(),
// opened through no link when the folder was taken) and the folders held below it, never by a
// path: a path is looked up anew at each use, and a local process may swap a folder on it for a
// link at any moment. A folder it puts in place by a rename is looked at under its new name
// afterwards, and taken back out unless it is the folder written. It deletes a folder one way
// only: renamed aside at once (its name is free again and nothing of it is used any more) and
// removed on the deletion lane of the set that made this owner (CProductFolders) through this
// folder's descriptor, only the folder moved aside (held by its device and inode), no link
// followed and no mount entered; the lane keeps the owner, and so
// the ownership, until the deletion has ended. Files of its own (the retired list, the grace
// ledger once it marks nothing, the temporary documents an owner killed mid-write left, the
// product documents an erase replaces) are removed at once. A save's folder it names but never deletes.
//
// It decides nothing about what the product holds, nor composes a product: the engine tells it
// which layer folders product.xml names and which a live plan holds (LayerFolderUse), and hands it
// the product of a save to write (it answers which saves lack that document); where a save's own
// layer lives follows the process's saves location. A layer folder that product.xml does not name
// is a leftover: it is never compared with, kept from or put back into use, and goes with the next
// sweep once no plan holds it.
//
// Threads: made, shared and let go of on the engine's main thread, which calls everything here
// except MakeStagingFolder, PutStagingInPlace, MakeSaveFolder, HoldSaveFolder,
// HoldLayerFolder and PutSaveInPlace, which the plans' disk lanes call and which read nothing
// of the object that changes, and the names and Held(), which any thread may ask. Held by the product's
// CLibrarianProduct, the plans that build its layers and the deletions under way; the
// ownership ends with the last holder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/text/bw_string.h"
#include "core/model/chunk.h"
#include "core/product_folder/layer_folder_use.h"
#include "platform/held_folder.h"

namespace platform {
enum class OldFolderPlace;
class FileLock;
class FileSystemFlush;
class WrittenTree;
}  // namespace platform

class CLayer;
class CProduct;
class CProductFolders;
class CSaveLayerGraceLedger;
struct ProductFolderName;

class CProductFolder : public std::enable_shared_from_this<CProductFolder> {
 public:
  using LayerFolderUse = CLayerFolderUse;

  // Up to this many files a layer's new folder is flushed file by file; above, through a
  // flush of its file system where that sees every write error (FlushesWholeFileSystem).
  static constexpr size_t kFilesFlushedOneByOne = 64;

  // Made by CProductFolders::Take only, once the lock is held: held is the folder path
  // names, opened through no link in its content root.
  CProductFolder(const std::filesystem::path& path, platform::HeldFolder held,
                 std::unique_ptr<platform::FileLock> pLock, std::weak_ptr<CProductFolders> wpFolders);
  // Gives up the ownership: the lock file stays, emptied.
  ~CProductFolder();
  CProductFolder(const CProductFolder&) = delete;
  CProductFolder& operator=(const CProductFolder&) = delete;

  const std::filesystem::path& GetPath() const { return m_path; }
  // The product folder itself, held open since it was taken: every name this owner makes,
  // writes, renames or deletes in it is reached through it (any thread).
  const platform::HeldFolder& Held() const { return m_held; }

  // ---- Names (any thread) ----
  // The folder of the layer of that hash; empty for a hash that cannot name one.
  std::filesystem::path LayerFolder(const CBWString& rStrHash) const;
  // A layer of that hash, of size 0, in its folder here (LayerFolder); null for a hash that
  // cannot name one.
  std::shared_ptr<CLayer> MakeLayer(const CBWString& rStrHash) const;
  // Whether the folder of an installed layer is there: one look at the folder, none at its
  // files. A layer product.xml names by its hash has the folder of that hash; one it names by
  // `directory`, the folder named so. A folder in this one is looked at through the folder
  // held, as a real folder (a link there is none); a `directory` outside it is the user's
  // own set-up, looked at by its path.
  bool HasLayerFolder(const CLayer& rLayer) const;
  // The folder of the own layer (its first) of the save of that playable hash, whose own
  // layer has that hash: where saves have documents of their own, the save's folder in the
  // saves folder (CContentFolderNames::SaveFolder: the one there, whichever form its name
  // has, else the one a save is made in); elsewhere the layer's folder. Empty for a hash
  // that cannot name one. The game (or an added save) puts it there; nothing here deletes it.
  std::filesystem::path SaveOwnLayerFolder(const CBWString& rStrSaveHash, const CBWString& rStrLayerHash) const;
  // Holds the folder of an installed layer, or of a save's own layer, to read what it holds:
  // one below this folder through the folder held, one element after the other through no
  // link; one a document names by `directory` outside it, the user's own set-up, by its path
  // (its last element no link). Below it, everything is reached from what is held here. False
  // with nError: ENOENT where nothing is there, ELOOP for a link, ENOTDIR for anything else
  // that is no folder, else the system's. Any thread (a disk lane).
  bool HoldLayerFolder(const std::filesystem::path& layerFolder, platform::HeldFolder& rOut, int& nError) const;
  // Whether that folder is there, a real folder (either form of its name) of the saves folder
  // reached through the folder held, no link followed, holding the save's own document where
  // saves have documents of their own.
  bool HasSaveOwnLayerFolder(const CBWString& rStrSaveHash, const CLayer& rLayer) const;
  // What a save's folder (as SaveOwnLayerFolder names it) is, looked at through the folder
  // held: nothing there (nor a saves folder), a real folder there (held as rOut, opened
  // through no link), or something that is no save's folder and must not be used, with why
  // in rStrWhy: a link at the saves folder's name or at the save's, or anything else that is
  // no folder. Nothing is followed, made or changed. Any thread (a disk lane).
  enum class SaveFolderLook { kAbsent, kHeld, kRefused };
  SaveFolderLook HoldSaveFolder(const std::filesystem::path& saveFolder, platform::HeldFolder& rOut,
                                CBWString& rStrWhy) const;
  // The product document the service writes of a save it adds, beside product.xml; empty
  // for a hash that cannot name one.
  std::filesystem::path SavePlayableDocument(const CBWString& rStrSaveHash) const;
  // The folders in the saves folder whose save has its own document there but none beside
  // product.xml (SavePlayableDocument): a save a game placed itself, or one an owner killed
  // between the two writes left. A folder there whose name is no save's, in either form
  // (CContentFolderNames::ParseSaveFolderName), or that holds no document of its own is
  // logged and left out. Main thread.
  std::vector<std::filesystem::path> SaveFoldersLackingDocument() const;
  // Writes that document of the save's product, replacing one there in one step (a kill
  // leaves the old or the new one, and its temporary goes with the next owner). False with
  // the reason logged.
  bool WriteSavePlayableDocument(CProduct& rSaveProduct, const CBWString& rStrSaveHash) const;
  // The playable hashes of the saves that have that document beside product.xml now: each
  // regular file there under a name of its form (no link). Main thread.
  std::vector<CBWString> SavesWithPlayableDocument() const;
  // Whether that document is there (anything under its name); removes it (a save that could
  // not be recorded after all), false (logged) when it cannot.
  bool HasSavePlayableDocument(const CBWString& rStrSaveHash) const;
  bool RemoveSavePlayableDocument(const CBWString& rStrSaveHash) const;
  // That document as it is now, read through the folder held (never waiting), for a record
  // that may be withdrawn: its bytes in rStrBytes, rbThere false where no regular file has its
  // name (anything else there is logged and counts as none). False (logged) where it is there
  // and cannot be read.
  bool ReadSavePlayableDocument(const CBWString& rStrSaveHash, std::string& rStrBytes, bool& rbThere) const;
  // Puts those bytes back as that document, replacing what is there in one step (the file
  // and the folder flushed). False (logged) when it cannot.
  bool PutBackSavePlayableDocument(const CBWString& rStrSaveHash, const std::string& strBytes) const;
  // A new name, of a folder not yet made, where a save the service adds is put together
  // (ProductFolderName::SaveBeingAdded); empty when no random number can be had. A folder
  // of that kind goes with the next owner, or when its plan gives up (Delete).
  std::filesystem::path NewSaveFolder() const;
  // Makes that folder (NewSaveFolder) empty in this folder and holds it as rTree's root,
  // through which the save's copies, its chunk list and its own document are then written.
  // False with the reason in rStrError. Any thread (a disk lane).
  bool MakeSaveFolder(const std::filesystem::path& newSave, platform::WrittenTree& rTree, CBWString& rStrError) const;
  // Puts a save put together in newSave (MakeSaveFolder, written through tree) in place as
  // saveFolder (a save's folder in the saves folder, or a layer folder where saves have no
  // documents of their own) in one step: flushes every file and folder of it to disk, opens
  // the saves folder through no link (a link there refuses the save) or makes it, checks
  // that newSave is still the folder written, renames it without replacing anything, checks
  // that saveFolder now leads to that folder, to every folder and file written in it and to
  // nothing else, and flushes. With bReplace, a folder there (a damaged copy of the same save) is swapped with
  // it in the same one step, its old content then under newSave for Delete; where the file
  // system cannot swap, the old folder steps aside (ProductFolderName::SaveSteppedAside)
  // until newSave has been looked at under saveFolder (PutWrittenInPlace), and an owner
  // killed while saveFolder is missing has the next one put newSave, whole on disk by then,
  // in its place, or where that is gone the old folder back. What the rename put in place
  // that is not the folder written is taken back out (TakeOut) and the save refused, the old
  // folder then under its name again. Until the rename saveFolder is
  // untouched. False with the reason in rStrError. Any thread (a disk lane).
  // With pFlush (opened before newSave was written, see FlushesWholeFileSystem), the flush
  // is one of the whole file system instead of one per file and folder.
  bool PutSaveInPlace(const platform::WrittenTree& tree, const std::filesystem::path& newSave,
                      const std::filesystem::path& saveFolder, bool bReplace, platform::FileSystemFlush* pFlush,
                      CBWString& rStrError) const;
  // Takes a save that PutSaveInPlace put into a free saveFolder back under its new-save
  // name newSave, for its plan to have deleted: the save could not be recorded. Only the
  // tree's own folder moves, never followed: another entry put at saveFolder since stays
  // where it is. False (logged) when it cannot. Main thread.
  bool TakeSaveBack(const platform::WrittenTree& tree, const std::filesystem::path& saveFolder,
                    const std::filesystem::path& newSave) const;
  // Puts the old copy of a save that PutSaveInPlace replaced (with bReplace; the old copy
  // then under newSave) back as saveFolder, the copy put in place (tree's folder) taken out:
  // the save could not be kept after all. The two are swapped back in one step, the new copy
  // then under newSave for its plan to have deleted; where the file system cannot swap, the
  // old copy steps aside under the name a dead owner's successor puts back, the new copy
  // goes to a name of its own, deleted at once as Delete does, and the old copy takes the
  // save's name again (TakeOut). Only while saveFolder is the folder put in place, never
  // followed. Flushed. False (logged) when the old copy is not back. Main thread.
  bool PutOldSaveBack(const platform::WrittenTree& tree, const std::filesystem::path& saveFolder,
                      const std::filesystem::path& newSave);
  // Whether the save PutSaveInPlace put in place as saveFolder is still exactly as written
  // through tree (WrittenTree::IsWhollyAsWrittenAt: its folders and files, each file with the
  // size and change time its writer left it with, and where that time has no part of a
  // second, its bytes), looked at through the folders held, no link followed. False with the reason in rStrError
  // (logged). Any thread (a disk lane).
  bool IsSaveAsWritten(const platform::WrittenTree& tree, const std::filesystem::path& saveFolder,
                       CBWString& rStrError) const;
  // Whether a folder of a content root is the product folder of the product it is named
  // for: its product.xml names that product, or it has none and holds the ownership lock (a
  // first install killed before it wrote one). A copy of a product folder under another
  // name, or any other folder, is not (logged). Any thread; nothing is taken or changed.
  static bool IsFolderOfItsProduct(const std::filesystem::path& folder, const std::string& strProduct);
  // The folders that belong to a layer folder: where its new content is built, and where
  // its downloaded archives go.
  static std::filesystem::path StagingOf(const std::filesystem::path& layerFolder);
  static std::filesystem::path ArchivesOf(const std::filesystem::path& layerFolder);

  // ---- A layer's new folder (any thread: the disk lanes) ----
  // Whether a new folder of nFiles files is flushed with its whole file system through a
  // descriptor opened as the folder is made, rather than file by file (where a flush of the
  // file system would wait for everything else written to it, or could miss a write error).
  static bool FlushesWholeFileSystem(size_t nFiles);
  // Makes the empty staging folder of the layer folder (one directly in this folder) and
  // holds it in rTree, through which everything is then written there
  // (platform::FolderWriter); with pFlush, opens the flush of its file system through it at
  // once, before anything is written there. False with the system's reason in rStrError (a
  // folder made stays, for the caller to have deleted).
  bool MakeStagingFolder(const std::filesystem::path& layerFolder, platform::WrittenTree& rTree,
                         platform::FileSystemFlush* pFlush, CBWString& rStrError) const;
  // Finishes the staging folder and puts it in place of the layer folder in one step: writes
  // vecChunks as its chunk list through the folder held (one of the files rTree remembers),
  // flushes the folder with all it holds to disk (through pFlush, or file by file without
  // one), checks that the staging name still leads to the folder written through rTree, every
  // folder in it too (no name swapped since), then renames it to the layer folder's name, or
  // swaps it with a folder there (where the file system cannot, the old one steps aside to
  // the layer's stepped-aside name until the new one has been looked at), whose old content
  // is then under the staging name for Delete, and checks the layer folder's name the same
  // way, every file written in it as well: what the rename put there that is not the folder
  // written is taken back out (TakeOut), the old folder under its name again, and the layer
  // refused. Until the rename the layer folder is untouched. Where the
  // old layer folder cannot be moved at all (a folder of an overlay's lower layer, EXDEV), the
  // new one, whole on disk, steps aside under the layer's stepped-aside name, the old one is
  // removed where it is (only that folder), and the new one then takes its name
  // (ReplaceUnmovable). False with the reason in rStrError.
  bool PutStagingInPlace(const std::filesystem::path& layerFolder, const ChunkVec& vecChunks,
                         platform::WrittenTree& rTree, platform::FileSystemFlush* pFlush, CBWString& rStrError) const;
  // Opens the folder the layer folder's downloads go to (ArchivesOf) through the held product
  // folder, made where missing, following no link, and holds it in rOut: every archive is then
  // created, read and removed through it. Anything else under that name that is not a mount (a
  // link, a file) is a leftover: it is moved aside (a name of kind kBeingRemoved) and removed as
  // what it is, never followed, and a fresh folder made. A mount there (something mounted on the
  // name, or a folder of another mount than the product folder's) is refused and left as it is.
  // False with the reason in rStrError.
  bool OpenArchives(const std::filesystem::path& layerFolder, platform::HeldFolder& rOut, CBWString& rStrError) const;
  // Writes vecChunks as the chunk list of the installed layer, replacing the one there in one
  // step: in its folder held below this one where the layer is named by its hash or by a
  // `directory` inside this folder (no link followed on the way), by its path where a
  // `directory` puts it outside (the user's own setup). False with the reason logged.
  bool WriteChunkList(const CLayer& rLayer, const ChunkVec& vecChunks) const;

  // ---- Main thread ----
  // Flushes the folder's own entries to disk: the renames made in it. Until a flush
  // succeeds after one that failed, no layer folder is deleted: a power cut could take back
  // the rename that made it unused.
  bool Flush(int& nError);
  // Lists the layer folders (of this folder) an install is about to stop using, by their
  // names, in ".retired-layers": written and flushed before product.xml stops naming them,
  // so that an owner killed in between has them deleted by the next one. False (logged)
  // when it cannot be written: the folders are then deleted by the sweeps alone.
  bool ListRetired(const std::set<std::filesystem::path>& setFolders);
  // Removes the list: product.xml still names what it lists (the install did not happen).
  void WithdrawRetired();
  // Deletes the folders the list names that are no longer used, then the list. The list is
  // read only once product.xml no longer names them; it stays while names are not known.
  void DeleteRetired(const LayerFolderUse& objUse);

  // ---- The grace ledger of the layers only saves keep (main thread) ----
  // What a read of the ledger (ProductFolderName::kSaveLayerGraceLedger) found.
  enum class LedgerLook {
    kAbsent,   // nothing has its name: no layer is marked
    kRead,     // read whole: its marks
    kDamaged,  // something is there that is no whole ledger (logged): none of it is trusted
  };
  // Reads the ledger through the folder held, no link followed and never waiting (a named
  // pipe at its name is refused, not waited on), and no further than its bound
  // (CSaveLayerGraceLedger::kMaxDocumentBytes): a larger one is refused unread. rOut holds
  // its marks, none unless kRead.
  LedgerLook ReadSaveLayerGraceLedger(CSaveLayerGraceLedger& rOut) const;
  // Writes the ledger in place of the one there in one step, as product.xml is: a temporary
  // file created exclusively in the folder held, the text written through its descriptor,
  // flushed, renamed over the ledger's name, the folder flushed (an empty ledger instead
  // removes the document, and the folder is flushed). Then reads it back
  // (ReadSaveLayerGraceLedger): true only where what is there now reads as the marks written.
  // False with the reason in rStrError: the name then holds the old document, or what the
  // read back found.
  bool WriteSaveLayerGraceLedger(const CSaveLayerGraceLedger& rLedger, CBWString& rStrError) const;
  // Deletes what is ours in the folder and no longer used: layer folders product.xml does
  // not name (left by a kill, or of layers a release dropped), "-archives" and "-new"
  // folders, stepped-aside folders whose layer folder is in place, and folders an earlier
  // deletion did not finish. A stepped-aside folder whose named layer folder is missing is
  // put back instead, and kept where that fails: it is the only copy. Documents, saves,
  // links and every name we do not make stay.
  void SweepLeftovers(const LayerFolderUse& objUse);
  // Removes the temporary chunk lists an owner killed mid-write left in the layer folders:
  // those named by hash, and those the documents name by `directory` (objUse). Nothing
  // happens outside this folder, nor in a dot folder (a game writes its saves' lists there
  // itself, without our lock).
  void RemoveTemporaryChunkLists(const LayerFolderUse& objUse);
  // Erases the installed content before a local install that asks for it: the product
  // documents (the grace ledger with them) and the folders the librarian makes. Saves, links,
  // the ownership lock and every other name stay (logged). False when something of ours could
  // not be removed.
  bool EraseContent();
  // Deletes a folder (or file) of this product folder: renamed aside at once, deleted on
  // the lane. True once nothing has its name (also when nothing had), or, for a folder this
  // file system cannot move at all (an overlay's lower layer), once its deletion where it
  // stands is queued; false, with the folder left as it was, when it cannot be renamed. Only
  // a name the librarian makes (ProductFolderName), directly in this folder: anything else
  // is refused (logged, false) and left as it is, whoever asks.
  bool Delete(const std::filesystem::path& path);

 private:
  friend class CProductFolders;

  // Done once ownership is taken: the temporary documents, "-new" folders and saves being
  // put together an owner killed mid-write left, the layer folders the swap's fallback had
  // stepped aside put back where they are missing, and a save's folder the fallback left
  // missing given its new copy (or else its old one back). (Its chunk lists go once the
  // engine has read which layer folders product.xml names: RemoveTemporaryChunkLists.)
  void SweepLeftoversOfADeadOwner();
  // Puts the stepped-aside folder back under its layer name; false (logged) when that fails.
  bool PutBack(const std::string& strSteppedAside, const std::string& strLayer);
  // Gives the missing folder of the save whose old copy strSteppedAside is (of kind
  // kSaveSteppedAside) the new copy its name names, or where that is gone or cannot move,
  // the old copy back; false (logged) when neither moved, the old copy then kept.
  bool PutSaveBack(const std::string& strSteppedAside, const ProductFolderName& objName);
  // Where the folder of a save of that name is: in the saves folder where saves have
  // documents of their own, else here (a layer folder).
  std::filesystem::path SaveFolderNamed(const std::string& strName) const;
  // Whether the folder of the save of that name is there as a real folder; whether nothing
  // (no link either) has its name, or its saves folder is not there.
  bool IsSaveInPlace(const std::string& strSaveFolder) const;
  bool IsSaveMissing(const std::string& strSaveFolder) const;
  // The folder a save's folder lies in, held (the saves folder, opened through no link, and
  // with bMake made where it is missing, or this folder), with the save folder's name there
  // in rStrName; saveFolder must be one of the two forms SaveOwnLayerFolder gives. False with
  // the reason in rStrError (and ENOENT in nError for a saves folder that is not there).
  bool HoldSaveParent(const std::filesystem::path& saveFolder, bool bMake, platform::HeldFolder& rSaves,
                      const platform::HeldFolder*& rpParent, std::string& rStrName, CBWString& rStrError,
                      int& nError) const;
  // Renames strFrom in `from`, the root of tree, into place as strTo in `to` (the old folder
  // there swapped out to strFrom, or stepping aside to strAside here where the file system
  // cannot swap; without strAside nothing there is replaced), then checks that strTo leads to
  // the folder written and every folder and file written in it, and to nothing else
  // (WrittenTree::IsWhollyAsWrittenAt); where it does, an old folder stepped aside is handed
  // over under strFrom, and where it does not, what the rename put there is taken back out
  // (TakeOut). So an old folder is at every step under its own name or its stepped-aside
  // one, which the next owner puts back where its name is free. False with the reason in
  // rStrError, rnError the system's (EXDEV: a folder that cannot be moved at all);
  // rbSwapped says whether an old folder came out to strFrom. Any thread.
  bool PutWrittenInPlace(const platform::WrittenTree& tree, const platform::HeldFolder& from,
                         const std::string& strFrom, const platform::HeldFolder& to, const std::string& strTo,
                         const std::string& strAside, bool& rbSwapped, CBWString& rStrError, int& rnError) const;
  // Takes out of strTo in `to` what a rename into place put there and is not the folder
  // written, never following it, and only the entry looked at there now (what moved is looked
  // at under its new name, and another entry come in meanwhile goes back): swapped back with
  // strFrom in `from` where the rename was a swap (eOld kSwapped: the old folder back under
  // its name in one step, what came in under strFrom for its caller to have deleted), else
  // moved to a ".removing-" name here, which the next sweep deletes, and an old folder that
  // stepped aside to strAside here (eOld kSteppedAside) then takes its name again. Where a
  // swap back fails, the old folder steps aside to strAside first, only as the folder looked
  // at under strFrom (another entry come in there stays, and nothing is put back then).
  // With pStrRemoving, the ".removing-" name here what was taken out was moved to, if any.
  // Logged. Any thread.
  void TakeOut(const platform::HeldFolder& from, const std::string& strFrom, const platform::HeldFolder& to,
               const std::string& strTo, platform::OldFolderPlace eOld, const std::string& strAside,
               std::string* pStrRemoving = nullptr) const;
  // PutStagingInPlace where the layer folder strLayer cannot be moved at all (EXDEV: a
  // folder of an overlay's lower layer, with no redirect_dir): the staging folder strStaging,
  // whole on disk, takes the layer's stepped-aside name (so that an owner killed from here
  // on has the next one put it back where the layer folder is missing), the old folder (of
  // the identity old, looked at when it would not move) is removed where it stands, held by
  // that identity (another folder put at its name meanwhile stays, and the layer is refused),
  // and the new one takes its name, checked there as written. Any thread (the plan holds the
  // layer as its writer).
  bool ReplaceUnmovable(const platform::WrittenTree& tree, const std::string& strStaging, const std::string& strLayer,
                        const platform::FolderIdentity& old, CBWString& rStrError) const;
  // The deletion of a folder renamed aside has ended (CProductFolders, main thread).
  void OnDeletionEnded(const std::string& strName) { m_setDeleting.erase(strName); }
  // Queues the deletion of strAside here (with pExpected, only of the folder of that
  // identity, held by it from the first look to the last removal); its name is noted as
  // being deleted until the lane has ended.
  bool QueueDeletion(const std::string& strAside, const platform::FolderIdentity* pExpected = nullptr);
  // Delete of a folder this file system cannot move at all (EXDEV: a folder of an overlay's
  // lower layer, without redirect_dir): removed where it stands on the lane, only the folder
  // of the identity it has now (held by it, its content removed through it, its name last
  // while it is still that folder). True once that is queued (or under way).
  bool DeleteWhereItStands(const std::string& strName);
  // Whether the path is directly in this folder under a name ProductFolderName knows.
  bool IsOwnName(const std::filesystem::path& path) const;
  // The name of a path directly in this folder, in rStrName; false for any other path.
  bool NameHere(const std::filesystem::path& path, std::string& rStrName) const;
  // The same for a new save's folder (NewSaveFolder); false for any other path.
  bool NewSaveNameHere(const std::filesystem::path& newSave, std::string& rStrName) const;
  // The names of the real folders (no links) directly in this folder now.
  std::vector<std::string> FolderNames() const;
  // Whether the renames made here are known to be on disk, flushing again when one failed.
  bool AreRenamesOnDisk();
  // Removes the temporary chunk lists in one layer folder, reached from here through no
  // link and no dot folder.
  void RemoveTemporaryChunkListsIn(const std::filesystem::path& layerFolder);
  // Holds the folder layerFolder names below this one, reached from here one element after
  // the other through no link; false when it is not below this folder or cannot be reached
  // so (nError: EXDEV for a folder outside, else the system's).
  bool HoldBelow(const std::filesystem::path& layerFolder, platform::HeldFolder& rOut, int& nError) const;

  const std::filesystem::path m_path;
  const platform::HeldFolder m_held;
  std::unique_ptr<platform::FileLock> m_pLock;
  const std::weak_ptr<CProductFolders> m_wpFolders;
  // The names of the folders renamed aside whose deletion is queued or under way.
  std::set<std::string> m_setDeleting;
  // A flush of the folder failed and none has succeeded since.
  bool m_bFlushFailed = false;
};
