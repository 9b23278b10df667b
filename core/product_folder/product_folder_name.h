// ProductFolderName: every name the librarian gives to what it keeps in a product folder, and
// what a name found there is to it. Its folders are told apart by their names alone: a layer
// folder (the layer hash's first 32 characters, the rule product.xml is read by), the layer's
// "-new" folder its new content is built in, its "-archives" folder its downloads go to, the
// "-new.old" folder the swap's fallback steps the old content aside to, the ".removing-"
// folders a folder is renamed to before it is deleted, the ".new-save-" folders a save a game
// hands over is put together in, and the ".new-save-<random>.old-<save>" folder the old copy of
// a save steps aside to when the swap's fallback replaces it (the name says both which new copy
// takes its place and whose save it is, so that a kill between the two renames leaves enough to
// finish or undo the swap). Its files are the ownership lock, the list of retired layer
// folders, the document of a save the service adds, the grace ledger of the layers only saves
// keep and the temporary names its documents are written under. A layer folder's name, the
// saves folder and each save's folder in it are not named here but by the rule the content
// documents are read and written by (CContentFolderNames), which this and the owner use: the
// games make the saves and a sweep never takes them. A user's files are none of its own.
// Plain values and functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/text/bw_string.h"

struct ProductFolderName {
  enum class Kind {
    kOther,
    kLayer,
    kArchives,
    kStaging,
    kSteppedAside,
    kBeingRemoved,
    kSaveBeingAdded,
    kSaveSteppedAside
  };

  // The owner's lock (never deleted; it names the owning process while held).
  static constexpr const char* kLockFile = ".librarian.lock";
  // The layer folders an install is about to stop using, one name a line.
  static constexpr const char* kRetiredList = ".retired-layers";
  // The temporary name the retired list is written under (CReplacementFile's pattern).
  static constexpr const char* kRetiredTempPattern = "retired-%lld.tmp";
  // The same for the document of a save the service adds (SavePlayableDocument).
  static constexpr const char* kSavePlayableTempPattern = "save-playable-%lld.tmp";
  // The grace ledger: since when a look has found no save needing each layer of a release
  // kept only for saves (CSaveLayerGraceLedger), and its temporary name.
  static constexpr const char* kSaveLayerGraceLedger = "saves-gone.xml";
  static constexpr const char* kSaveLayerGraceLedgerTempPattern = "saves-gone-%lld.tmp";

  // The kind of the name, for the kinds that belong to a layer its layer folder's name, and
  // for kSaveSteppedAside the names of the new copy and of the save's folder.
  static ProductFolderName Of(std::string_view strName);

  // The product document the service writes of a save it adds ("save-playable-<hash>.xml");
  // empty for a hash that cannot name a file (64 lowercase hexadecimal characters expected).
  static std::string SavePlayableDocument(const CBWString& rStrSaveHash);
  // The playable hash of the save whose document that file name is; empty for any other
  // name.
  static std::string SaveOfSavePlayableDocument(std::string_view strFileName);
  // Whether a file of the product folder is one of the product's documents a local install
  // that erases the content replaces ("product*.xml": product.xml and its temporaries).
  static bool IsProductDocument(const std::string& strFileName);
  // The names that belong to a layer folder's name.
  static std::string Staging(const std::string& strLayer);
  static std::string Archives(const std::string& strLayer);
  static std::string SteppedAside(const std::string& strLayer);
  // A name of kind kBeingRemoved, made of a random number.
  static std::string BeingRemoved(uint64_t uRandom);
  // A name of kind kSaveBeingAdded, made of a random number: the folder, beside the layer
  // folders (so on the content root's file system), where a save the service adds is put
  // together from the game's files, its chunk list and its own document, before one rename
  // gives it its save's name.
  static std::string SaveBeingAdded(uint64_t uRandom);
  // A name of kind kSaveSteppedAside: where the old copy of the save whose folder is named
  // strSaveFolder (either form a save's folder has) steps aside while the copy put together
  // in strNewSave (a name of kind kSaveBeingAdded) takes its place, on a file system that
  // cannot swap the two in one step. Empty when either name is not of its kind.
  static std::string SaveSteppedAside(const std::string& strNewSave, const std::string& strSaveFolder);
  // Whether the file name is a temporary document an owner killed mid-write leaves: a
  // product.xml's or a retired list's in the product folder (bInLayer false), a chunk list's
  // in a layer folder (bInLayer true).
  static bool IsTemporaryDocument(const std::string& strFileName, bool bInLayer);
  // Whether a name of the product folder stands only while a step of the owner is under
  // way: a layer's "-new" and "-new.old" folders, the ".removing-" and ".new-save-" folders
  // (a save's old copy stepped aside too) and the temporary documents. The owner takes each
  // away once its step has ended (or the next owner does); every other name it makes stays.
  static bool IsPassing(const std::string& strName);

  Kind eKind = Kind::kOther;
  std::string strLayer;
  // kSaveSteppedAside only: the name of the new copy (kSaveBeingAdded) that takes the old
  // one's place, and the name of the save's folder.
  std::string strNewSave;
  std::string strSaveFolder;
};
