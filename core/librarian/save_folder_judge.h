// CSaveFolderJudge: what the folder at the name of a save being added is, when the same save
// may have been made before. Every look goes through the product folder held
// (CProductFolder::HoldSaveFolder) and the save's folder held below it, no link followed and
// no file opened that could make it wait.
//
// A folder there is replaced only when it is known to be this save: its own chunk list names
// this save's files (the same paths), or, where that list cannot be read (missing, garbage),
// each file it holds is one of this save's files by name (its own chunk list and document
// left out; folders only lead to files). Anything else is not known to be this save and is
// refused, left as it is: a chunk list naming other paths (another save of the same
// identity where they give the same layer hash: files "ab" and "c" against "a" and "bc",
// the chunk hash feeding the paths with nothing between them), or, with no list, a file
// that is not this save's. A folder known to be this save is whole only when its list gives
// each file this save's hash and size, each file is there with those bytes and, where saves
// keep documents of their own, its own document says what this petition writes (SaveSays:
// the release, the playable and every layer it plays with by name and hash; not the create
// time, which each save stamps anew). A document naming this save's hash that says
// something else is another save of the same identity where the identity worked out again
// from what it says is this save's hash (the texts are hashed one after the other with
// nothing between them: "Gard" described "enroute" against "Garden" described "route"),
// refused; otherwise it is a damaged copy of this save. A damaged copy is replaced whole.
//
// Made on the main thread by an add-save plan (the new layer a snapshot, read only here);
// Look runs on a disk lane, one look at a time: at the plan's look under the layer's lock,
// and again just before the game's files are removed where the folder there served as it
// was. The verdict and its reason are read on the main thread once a look has ended.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/text/bw_string.h"
#include "core/model/chunk.h"
#include "core/model/layer.h"
#include "core/model/playable.h"
#include "core/model/vl_version.h"

class CProductFolder;
namespace platform {
class HeldFolder;
}  // namespace platform

class CSaveFolderJudge {
 public:
  enum class Verdict {
    kAbsent,       // nothing has the save folder's name: the new folder goes there
    kWhole,        // the same save, whole: it serves as it is
    kNotWhole,     // the same save, damaged or without its documents: replaced whole
    kOtherSave,    // another save of the same identity: refused
    kNotThisSave,  // a folder not known to be this save (other files): refused
    kRefused,      // a link, or no folder, at the saves folder's or the save's name: refused
  };

  // What a save's own document says of it, the create time left out: its release, its
  // playable's fields and the layers it plays with, by name and hash, in order.
  struct SaveSays {
    CVLVersion objRelease;
    CBWString strHash;
    CBWString strName;
    CBWString strOwner;
    CBWString strParameters;
    PlayableType eType = PLAYABLE_TYPE_SAVE;
    CVLVersion objVersion;
    CPlayable::LocalizedTextMap mapNames;
    CPlayable::LocalizedTextMap mapDescriptions;
    std::vector<std::pair<CBWString, CBWString>> vecLayers;

    // What the playable says, in the release it is in.
    static SaveSays Of(const CPlayable& rPlayable);
    bool operator==(const SaveSays& rOther) const;
  };

  // spNewLayer: a snapshot of the save's layer just put together (its chunk list and hash).
  // objSays: what this petition writes in the save's own document. bWithDocument: saves
  // keep a document of their own in their folder.
  CSaveFolderJudge(std::shared_ptr<const CProductFolder> spFolder, std::filesystem::path saveFolder,
                   CLayerPtr spNewLayer, SaveSays objSays, bool bWithDocument);

  // Looks at the folder and gives the verdict; false when the queue performing it stopped
  // the look (the verdict then says nothing). A disk lane.
  bool Look();
  Verdict GetVerdict() const { return m_eVerdict; }
  // What made the verdict other than kAbsent or kWhole, for the log and the refusal.
  const CBWString& GetWhy() const { return m_strWhy; }

 private:
  // What the folder's own document is to this save.
  enum class Document { kSaysThisSave, kDamaged, kDecided };

  // The verdict on the folder held as rSave; false when the look was stopped.
  bool Judge(const platform::HeldFolder& rSave);
  // Whether the folder's own chunk list vecOwn, whose files sorted by path are vecListed,
  // names this save's files; false with the verdict set.
  bool ListsThisSavesFiles(const CChunk::FileVec& vecNew, const ChunkVec& vecOwn, const CChunk::FileVec& vecListed);
  // Whether each file the folder holds is one of this save's, by name; false with the
  // verdict set (or on a stop, IsStopped).
  bool HoldsOnlyThisSavesFiles(const platform::HeldFolder& rSave, const CChunk::FileVec& vecNew);
  // The files below rFolder, no link followed, their paths from the save's folder; false
  // with the reason in rStrWhy, or on a stop.
  bool ListFiles(const platform::HeldFolder& rFolder, const std::string& strRel, size_t nDepth,
                 std::vector<std::string>& rvecFiles, CBWString& rStrWhy) const;
  // What the folder's own document says of this save; kDecided with the verdict set, and
  // kDamaged with the reason in rStrDamage.
  Document LookAtOwnDocument(const platform::HeldFolder& rSave, CBWString& rStrDamage);
  // Whether every file of the chunk list is there with its bytes; false with the verdict
  // set, or on a stop.
  bool HasEveryFile(const platform::HeldFolder& rSave, const CChunk::FileVec& vecNew);
  void Set(Verdict eVerdict, const CBWString& rStrWhy);

  const std::shared_ptr<const CProductFolder> m_spFolder;
  const std::filesystem::path m_saveFolder;
  const CLayerPtr m_spNewLayer;
  const SaveSays m_objSays;
  const bool m_bWithDocument;
  Verdict m_eVerdict = Verdict::kAbsent;
  CBWString m_strWhy;
};
