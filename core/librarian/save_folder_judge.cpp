/*
 * Decides what an existing folder at a new save's name is, by holding its chunk list, its own
 * document and the bytes of its files against the new layer and the expected SaveSays. Look takes
 * hold of the folder and passes it to Judge, which first settles whose folder it is and then
 * whether it is whole. The checks that walk or hash files return false both after setting a
 * verdict and when the queue stops the work, and Judge asks the queue which of the two it was. The
 * verdict and its reason count only after Look has returned true.
 */
#include "core/librarian/save_folder_judge.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/util/velmora_operation_queue.h"
#include "core/content_files/chunks_xml_parser.h"
#include "core/content_files/product_save_xml_parser.h"
#include "core/content_files/product_xml_parser.h"
#include "core/folder_names/content_folder_names.h"
#include "core/librarian/handed_save_folder.h"
#include "core/model/named_layer.h"
#include "core/model/product.h"
#include "core/model/release.h"
#include "core/product_folder/product_folder.h"
#include "platform/held_folder.h"
#include "platform/regular_file_open.h"

namespace {

// Every file a chunk list names, sorted by path.
CChunk::FileVec FilesOf(const ChunkVec& vecChunks) {
  CChunk::FileVec vecFiles;
  for (const CChunkPtr& spChunk : vecChunks)
    if (spChunk) vecFiles.insert(vecFiles.end(), spChunk->GetFiles().begin(), spChunk->GetFiles().end());
  // The std::equal and std::binary_search calls below depend on this order. Duplicates are kept,
  // so a list naming a path twice does not equal one naming it once.
  std::sort(vecFiles.begin(), vecFiles.end(), CChunk::FilePathCompare());
  return vecFiles;
}

// Serves two comparisons: the new list against the folder's list, and a listed file against what
// was hashed from disk.
bool IsSameFile(const CChunk::File& a, const CChunk::File& b) {
  return a.m_strPath == b.m_strPath && a.m_strHash == b.m_strHash && a.m_uSize == b.m_uSize;
}

bool IsSamePath(const CChunk::File& a, const CChunk::File& b) { return a.m_strPath == b.m_strPath; }

// The layer hash a chunk list gives, each chunk's hash worked out from its entries (not
// taken from the list's word for it); empty when it gives none.
CBWString LayerHashOf(const ChunkVec& vecChunks) {
  CLayer::VecHashes vecHashes;
  for (const CChunkPtr& spChunk : vecChunks) {
    if (!spChunk) continue;
    CChunk::FileVec vecFiles = spChunk->GetFiles();
    CBWString strHash;
    // One chunk that cannot be hashed empties the whole result; leaving it out would give the hash
    // of a different layer.
    if (!CChunk::ComputeHashOfEntries(vecFiles, strHash)) return CBWString();
    vecHashes.push_back(strHash);
  }
  CBWString strLayerHash;
  if (vecHashes.empty() || !CLayer::ComputeHash(vecHashes, strLayerHash)) return CBWString();
  return strLayerHash;
}

}  // namespace

CSaveFolderJudge::SaveSays CSaveFolderJudge::SaveSays::Of(const CPlayable& rPlayable) {
  SaveSays objSays;
  // A playable without a release leaves objRelease at its default value.
  if (const CReleasePtr spRelease = rPlayable.GetRelease()) objSays.objRelease = spRelease->GetVersion();
  objSays.strHash = rPlayable.GetHash();
  objSays.strName = rPlayable.GetName();
  objSays.strOwner = rPlayable.GetOwner();
  objSays.strParameters = rPlayable.GetParameters();
  objSays.eType = rPlayable.GetType();
  objSays.objVersion = rPlayable.GetVersion();
  objSays.mapNames = rPlayable.GetLocalizedNames();
  objSays.mapDescriptions = rPlayable.GetLocalizedDescriptions();
  for (const CNamedLayerPtr& spNamedLayer : rPlayable.GetLayers()) {
    const CLayerPtr spLayer = spNamedLayer ? spNamedLayer->GetLayer() : nullptr;
    // A missing layer still adds a pair of empty strings, so the others keep their places: with
    // the second of three layers null, the third stays at index 2 and the lists cannot match by
    // closing up.
    objSays.vecLayers.emplace_back(spNamedLayer ? spNamedLayer->GetName() : CBWString(),
                                   spLayer ? spLayer->GetHash() : CBWString());
  }
  return objSays;
}

bool CSaveFolderJudge::SaveSays::operator==(const SaveSays& rOther) const {
  // The layers are compared in order, so the same two layers swapped make the saves differ.
  return objRelease == rOther.objRelease && strHash == rOther.strHash && strName == rOther.strName &&
         strOwner == rOther.strOwner && strParameters == rOther.strParameters && eType == rOther.eType &&
         objVersion == rOther.objVersion && mapNames == rOther.mapNames && mapDescriptions == rOther.mapDescriptions &&
         vecLayers == rOther.vecLayers;
}

CSaveFolderJudge::CSaveFolderJudge(std::shared_ptr<const CProductFolder> spFolder, std::filesystem::path saveFolder,
                                   CLayerPtr spNewLayer, SaveSays objSays, bool bWithDocument)
    : m_spFolder(std::move(spFolder)),
      m_saveFolder(std::move(saveFolder)),
      m_spNewLayer(std::move(spNewLayer)),
      m_objSays(std::move(objSays)),
      m_bWithDocument(bWithDocument) {}

// True means that a verdict was reached, a refusal included. False leaves the members as they were
// or half decided, so the caller has to test the result before reading the verdict.
bool CSaveFolderJudge::Look() {
  if (BW_IS_NULL(m_spFolder)) return false;
  if (BW_IS_NULL(m_spNewLayer)) return false;
  platform::HeldFolder objSave;
  CBWString strWhy;
  switch (m_spFolder->HoldSaveFolder(m_saveFolder, objSave, strWhy)) {
    case CProductFolder::SaveFolderLook::kAbsent:
      Set(Verdict::kAbsent, CBWString());
      return true;
    case CProductFolder::SaveFolderLook::kRefused:
      Set(Verdict::kRefused, strWhy);
      return true;
    case CProductFolder::SaveFolderLook::kHeld:
      break;
  }
  return Judge(objSave);
}

void CSaveFolderJudge::Set(Verdict eVerdict, const CBWString& rStrWhy) {
  // Both are replaced together, so the reason of an earlier look does not outlive its verdict.
  m_eVerdict = eVerdict;
  m_strWhy = rStrWhy;
}

// Damage found on the way is only noted in strDamage and not yet made the verdict, because a later
// step can still find that the folder is another save's, and kNotWhole would let it be replaced.
bool CSaveFolderJudge::Judge(const platform::HeldFolder& rSave) {
  // The new save's files, sorted by path, serve every comparison.
  const CChunk::FileVec vecNew = FilesOf(m_spNewLayer->GetChunks());
  // Why the folder, known to be this save, is not whole; empty while nothing says so.
  CBWString strDamage;
  ChunkVec vecOwn;
  int nError = 0;
  if (CChunksXMLParser::ParseChunksFileIn(rSave, fs_to_string(m_saveFolder), vecOwn, nError)) {
    const CChunk::FileVec vecListed = FilesOf(vecOwn);
    // False here always comes with the verdict set, so the look has ended and the result is true.
    if (!ListsThisSavesFiles(vecNew, vecOwn, vecListed)) return true;
    // The paths are known to be equal by now, so a difference here can only lie in a hash or a
    // size.
    if (!std::equal(vecNew.begin(), vecNew.end(), vecListed.begin(), vecListed.end(), IsSameFile))
      strDamage = "its chunk list gives its files other hashes or sizes than this save's";
  } else {
    // Without its list, only the files it holds tell whose folder it is.
    strDamage = nError == ENOENT ? CBWString("it has no chunk list")
                : nError != 0    ? CBWString("its chunk list cannot be read: ") + platform::WhyNotOpened(nError)
                                 : CBWString("its chunk list cannot be read (see the log)");
    // False has two meanings here. If the queue still goes on, a verdict was set and true is
    // returned; if not, the look was stopped and false is returned.
    if (!HoldsOnlyThisSavesFiles(rSave, vecNew)) return CVelmoraOperationQueue::PerformingQueueGoesOn();
  }
  // Read even when the chunk list is already known to be damaged: a folder with a garbled list and
  // the document of another save of the same identity must end as kOtherSave, not as kNotWhole.
  if (m_bWithDocument) {
    CBWString strDocumentDamage;
    switch (LookAtOwnDocument(rSave, strDocumentDamage)) {
      case Document::kDecided:
        return true;
      case Document::kDamaged:
        // The first damage found is the one reported.
        if (strDamage.empty()) strDamage = strDocumentDamage;
        break;
      case Document::kSaysThisSave:
        break;
    }
  }
  // Known damage already settles the verdict, so the files are not hashed for it.
  if (!strDamage.empty()) {
    Set(Verdict::kNotWhole, strDamage);
    return true;
  }
  if (!HasEveryFile(rSave, vecNew)) return CVelmoraOperationQueue::PerformingQueueGoesOn();
  Set(Verdict::kWhole, CBWString());
  return true;
}

bool CSaveFolderJudge::ListsThisSavesFiles(const CChunk::FileVec& vecNew, const ChunkVec& vecOwn,
                                           const CChunk::FileVec& vecListed) {
  // Given both ends, std::equal compares the lengths too: the files a and b against a list of a
  // alone give false without reading past the shorter one.
  if (std::equal(vecNew.begin(), vecNew.end(), vecListed.begin(), vecListed.end(), IsSamePath)) return true;
  for (const CChunk::File& rFile : vecListed)
    BW_LOG_INFO(VELMORA, "The folder %s lists '%s'", m_saveFolder.c_str(), rFile.m_strPath.c_str());
  // The folder's name comes from the save's identity: a list of other files that gives the
  // same one is another save, which only its own list tells apart from this one.
  if (LayerHashOf(vecOwn) == m_spNewLayer->GetHash()) {
    Set(Verdict::kOtherSave,
        "its folder holds another save of the same identity, whose own chunk list names other "
        "files: that save is left as it is");
    return false;
  }
  // A list whose hash cannot be worked out gives an empty string, which matches no real layer hash
  // and so ends here as well.
  Set(Verdict::kNotThisSave,
      "its folder's own chunk list names other files than this save's: it is not known to be this save, "
      "and is left as it is");
  return false;
}

bool CSaveFolderJudge::HoldsOnlyThisSavesFiles(const platform::HeldFolder& rSave, const CChunk::FileVec& vecNew) {
  std::vector<std::string> vecHeld;
  CBWString strWhy;
  if (!ListFiles(rSave, std::string(), 0, vecHeld, strWhy)) {
    // A stop also makes ListFiles fail, so the queue is asked before the folder is blamed for it.
    if (!CVelmoraOperationQueue::PerformingQueueGoesOn()) return false;
    Set(Verdict::kNotThisSave,
        CBWString("its folder has no readable chunk list, and what it holds cannot be listed (") + strWhy +
            "): it is not known to be this save, and is left as it is");
    return false;
  }
  // In path order, so that the log names the same file each time.
  std::sort(vecHeld.begin(), vecHeld.end());
  // A probe for the search below, with the path alone filled in, which is what the order goes by.
  CChunk::File objHeld;
  for (const std::string& strHeld : vecHeld) {
    objHeld.m_strPath = CBWString(strHeld);
    // Missing files are no objection here. With the new files a, b and c, a folder holding a and c
    // passes and is later judged kNotWhole, while one holding a and x is refused.
    if (std::binary_search(vecNew.begin(), vecNew.end(), objHeld, CChunk::FilePathCompare())) continue;
    Set(Verdict::kNotThisSave, CBWString("its folder has no readable chunk list and holds '") + CBWString(strHeld) +
                                   "', which is not one of this save's files: it is not known to be this save, "
                                   "and is left as it is");
    return false;
  }
  return true;
}

// Walks the tree depth first and adds to rvecFiles as it goes. On false the list may be partly
// filled and must not be used.
bool CSaveFolderJudge::ListFiles(const platform::HeldFolder& rFolder, const std::string& strRel, size_t nDepth,
                                 std::vector<std::string>& rvecFiles, CBWString& rStrWhy) const {
  // Asked once for each folder, so a stop takes effect between folders.
  if (!CVelmoraOperationQueue::PerformingQueueGoesOn()) return false;
  std::vector<platform::FolderEntry> vecEntries;
  int nError = 0;
  if (!rFolder.List(vecEntries, nError)) {
    rStrWhy = CBWString("'") + CBWString(strRel.empty() ? std::string(".") : strRel) + "': " + std::strerror(nError);
    return false;
  }
  for (const platform::FolderEntry& rEntry : vecEntries) {
    // Inside the folder "data" the entry "slot1" becomes "data/slot1", the form looked up among
    // the chunk list's paths. At the top strRel is empty, and that also limits the exception below
    // to the top: a chunk list lying in "data" counts as a file.
    const std::string strPath = strRel.empty() ? rEntry.strName : strRel + "/" + rEntry.strName;
    // The folder's own documents are no files of the save.
    if (strRel.empty() &&
        (rEntry.strName == CChunk::STR_CHUNKS_FILENAME.GetUTF8() ||
         (m_bWithDocument && rEntry.strName == CContentFolderNames::STR_SAVE_PRODUCT_FILENAME.GetUTF8())))
      continue;
    // A link, a named pipe or anything else is counted by its name, never followed or opened.
    if (rEntry.eKind != platform::FolderEntry::Kind::kFolder) {
      rvecFiles.push_back(strPath);
      continue;
    }
    // No save goes deeper than a game's folder may: a deeper folder holds no file of it.
    if (nDepth + 1 >= CHandedSaveFolder::kMaxDepth) {
      // The walk fails here instead of skipping the folder, since a part left unlisted could hold
      // files that are not this save's. If the limit were 3, calls would run at depths 0, 1 and 2,
      // and any folder found at depth 2 would end the walk, even an empty one.
      rStrWhy = CBWString("'") + CBWString(strPath) + "' lies deeper than a save's folders go";
      return false;
    }
    platform::HeldFolder objChild;
    platform::FolderIdentity objIdentity;
    if (!objChild.OpenChild(rFolder, rEntry.strName, objIdentity, nError)) {
      rStrWhy = CBWString("'") + CBWString(strPath) + "': " + std::strerror(nError);
      return false;
    }
    if (!ListFiles(objChild, strPath, nDepth + 1, rvecFiles, rStrWhy)) return false;
  }
  return true;
}

CSaveFolderJudge::Document CSaveFolderJudge::LookAtOwnDocument(const platform::HeldFolder& rSave,
                                                               CBWString& rStrDamage) {
  const std::string strDocument = CContentFolderNames::STR_SAVE_PRODUCT_FILENAME.GetUTF8();
  const std::string strProductFile = CProduct::ms_strDefaultProductFilename.GetUTF8();
  const CBWString strShown = fs_to_string(m_saveFolder / strDocument);
  // The save's document is laid over the product's, as every reader of saves reads it.
  const CProductPtr spProduct = CProduct::Create();
  int nError = 0;
  // A product document that cannot be read is no damage to the save. It leads to a refusal,
  // because kDamaged would have the folder replaced on no evidence against it.
  if (BW_IS_NULL(spProduct) || !spProduct->SetProductDirectory(fs_to_string(m_spFolder->GetPath())) ||
      !spProduct->ReadThrough(m_spFolder->Held()) ||
      !CProductXMLParser::ParseProductFileIn(m_spFolder->Held(), strProductFile,
                                             fs_to_string(m_spFolder->GetPath() / strProductFile), spProduct, nError)) {
    Set(Verdict::kRefused, CBWString("the product's document cannot be read to judge the save's: ") +
                               (nError != 0 ? platform::WhyNotOpened(nError) : "see the log"));
    return Document::kDecided;
  }
  if (!CProductSaveXMLParser::ParseProductFileIn(rSave, strDocument, strShown, spProduct, nError)) {
    rStrDamage = nError == ENOENT ? CBWString("it has no document of its own")
                                  : CBWString("its own document cannot be read: ") + platform::WhyNotOpened(nError);
    return Document::kDamaged;
  }
  // Keeps the first save with the expected hash; the loops run on, but the test of spSaid stops a
  // later one from taking its place.
  CPlayablePtr spSaid;
  for (const CReleasePtr& spRelease : spProduct->GetReleases())
    for (const CPlayablePtr& spPlayable : spRelease ? spRelease->GetPlayables() : PlayableVec())
      if (!spSaid && spPlayable && IsSaveType(spPlayable->GetType()) && spPlayable->GetHash() == m_objSays.strHash)
        spSaid = spPlayable;
  // This counts as damage and not as another save, because Judge comes here only after the
  // folder's list or its files have matched this save.
  if (!spSaid) {
    rStrDamage = "its own document names another save";
    return Document::kDamaged;
  }
  if (SaveSays::Of(*spSaid) == m_objSays) return Document::kSaysThisSave;
  // It names this save's hash and says something else: where what it says gives that hash
  // again, it is another save's own document, which only its texts tell apart from this one.
  CBWString strComputed;
  // The hash is worked out from the fields as they were read. A name edited by hand would normally
  // give a different hash and fall through to kDamaged, as does a hash that cannot be computed.
  if (spSaid->ComputeHash(strComputed) && strComputed == m_objSays.strHash) {
    Set(Verdict::kOtherSave,
        "its folder holds another save of the same identity, whose own document says other texts, "
        "release or layers than this save's: that save is left as it is");
    return Document::kDecided;
  }
  rStrDamage = "its own document says other than this save's (it was changed since it was written)";
  return Document::kDamaged;
}

bool CSaveFolderJudge::HasEveryFile(const platform::HeldFolder& rSave, const CChunk::FileVec& vecNew) {
  const CChunk::GoOn fnGoOn = CVelmoraOperationQueue::PerformingQueueGoesOn;
  for (const CChunk::File& rListed : vecNew) {
    // One file is hashed at a time, so the reason can name the file that failed. The entry starts
    // with its path alone; the hash and size compared below are those found on disk.
    CChunk::FileVec vecOne(1);
    vecOne[0].m_strPath = rListed.m_strPath;
    // Opened below the folder held through no link, never waiting: a pipe or a link there
    // is a file that is not there.
    const bool bHashed = CChunk::ComputeHashesAndSizesBelow(rSave, vecOne, fnGoOn);
    // Asked before bHashed is looked at: hashing cut short by a stop would otherwise be reported
    // as an unreadable file, and a sound save would be taken for a damaged one.
    if (!fnGoOn()) return false;
    if (!bHashed) {
      Set(Verdict::kNotWhole, CBWString("its file '") + rListed.m_strPath + "' cannot be read");
      return false;
    }
    // A file listed with 10 bytes and cut to 8 on disk differs here, and the first such file ends
    // the look.
    if (!IsSameFile(vecOne[0], rListed)) {
      Set(Verdict::kNotWhole, CBWString("its file '") + rListed.m_strPath + "' differs from its chunk list");
      return false;
    }
  }
  // Also reached when the new save lists no files at all.
  return true;
}
