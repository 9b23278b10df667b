#include "core/librarian/librarian_oper_look_at_save_folder.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/util/velmora_operation_queue.h"
#include "core/content_files/chunks_xml_parser.h"
#include "core/content_files/product_save_xml_parser.h"
#include "core/content_files/product_xml_parser.h"
#include "core/folder_names/content_folder_names.h"
#include "core/model/playable.h"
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
  std::sort(vecFiles.begin(), vecFiles.end(), CChunk::FilePathCompare());
  return vecFiles;
}

bool IsSameFile(const CChunk::File& a, const CChunk::File& b) {
  return a.m_strPath == b.m_strPath && a.m_strHash == b.m_strHash && a.m_uSize == b.m_uSize;
}

// The layer hash a chunk list gives, each chunk's hash worked out from its entries (not
// taken from the list's word for it); empty when it gives none.
CBWString LayerHashOf(const ChunkVec& vecChunks) {
  CLayer::VecHashes vecHashes;
  for (const CChunkPtr& spChunk : vecChunks) {
    if (!spChunk) continue;
    CChunk::FileVec vecFiles = spChunk->GetFiles();
    CBWString strHash;
    if (!CChunk::ComputeHashOfEntries(vecFiles, strHash)) return CBWString();
    vecHashes.push_back(strHash);
  }
  CBWString strLayerHash;
  if (vecHashes.empty() || !CLayer::ComputeHash(vecHashes, strLayerHash)) return CBWString();
  return strLayerHash;
}

}  // namespace

CLibrarianOperLookAtSaveFolder::CLibrarianOperLookAtSaveFolder(std::shared_ptr<const CProductFolder> spFolder,
                                                               std::filesystem::path saveFolder, CLayerPtr spNewLayer,
                                                               CBWString strPlayableHash, bool bWithDocument)
    : m_spFolder(std::move(spFolder)),
      m_saveFolder(std::move(saveFolder)),
      m_spNewLayer(std::move(spNewLayer)),
      m_strPlayableHash(std::move(strPlayableHash)),
      m_bWithDocument(bWithDocument) {}

bool CLibrarianOperLookAtSaveFolder::Perform() {
  if (BW_IS_NULL(m_spFolder)) return false;
  if (BW_IS_NULL(m_spNewLayer)) return false;
  platform::HeldFolder objSave;
  CBWString strWhy;
  switch (m_spFolder->HoldSaveFolder(m_saveFolder, objSave, strWhy)) {
    case CProductFolder::SaveFolderLook::kAbsent:
      Set(Verdict::kAbsent, CBWString());
      break;
    case CProductFolder::SaveFolderLook::kRefused:
      Set(Verdict::kRefused, strWhy);
      break;
    case CProductFolder::SaveFolderLook::kHeld:
      if (!Judge(objSave)) return false;
      break;
  }
  MarkFinished();
  return true;
}

void CLibrarianOperLookAtSaveFolder::Set(Verdict eVerdict, const CBWString& rStrWhy) {
  m_eVerdict = eVerdict;
  m_strWhy = rStrWhy;
}

bool CLibrarianOperLookAtSaveFolder::Judge(const platform::HeldFolder& rSave) {
  ChunkVec vecOwn;
  int nError = 0;
  if (!CChunksXMLParser::ParseChunksFileIn(rSave, fs_to_string(m_saveFolder), vecOwn, nError)) {
    Set(Verdict::kNotWhole, nError == ENOENT
                                ? CBWString("it has no chunk list")
                                : CBWString("its chunk list cannot be read: ") + platform::WhyNotOpened(nError));
    return true;
  }
  // The new save's files, sorted by path, serve both comparisons.
  const CChunk::FileVec vecNew = FilesOf(m_spNewLayer->GetChunks());
  if (!ListsTheSameFiles(vecNew, vecOwn)) return true;
  if (m_bWithDocument && !HasOwnDocument(rSave)) return true;
  if (!HasEveryFile(rSave, vecNew)) return CVelmoraOperationQueue::PerformingQueueGoesOn();
  Set(Verdict::kWhole, CBWString());
  return true;
}

bool CLibrarianOperLookAtSaveFolder::ListsTheSameFiles(const CChunk::FileVec& vecNew, const ChunkVec& vecOwn) {
  const CChunk::FileVec vecListed = FilesOf(vecOwn);
  if (std::equal(vecNew.begin(), vecNew.end(), vecListed.begin(), vecListed.end(), IsSameFile)) return true;
  // The folder's name comes from the save's identity: a list of other files that gives the
  // same one is another save, which only its own list tells apart from this one.
  if (LayerHashOf(vecOwn) == m_spNewLayer->GetHash()) {
    Set(Verdict::kOtherSave,
        "its folder holds another save of the same identity, whose own chunk list names other "
        "files: that save is left as it is");
    for (const CChunk::File& rFile : vecListed)
      BW_LOG_INFO(VELMORA, "The save already in %s lists '%s'", m_saveFolder.c_str(), rFile.m_strPath.c_str());
    return false;
  }
  Set(Verdict::kNotWhole, "its chunk list is not this save's");
  return false;
}

bool CLibrarianOperLookAtSaveFolder::HasOwnDocument(const platform::HeldFolder& rSave) {
  const std::string strDocument = CContentFolderNames::STR_SAVE_PRODUCT_FILENAME.GetUTF8();
  const std::string strProductFile = CProduct::ms_strDefaultProductFilename.GetUTF8();
  const CBWString strShown = fs_to_string(m_saveFolder / strDocument);
  // The save's document is laid over the product's, as every reader of saves reads it.
  const CProductPtr spProduct = CProduct::Create();
  int nError = 0;
  if (BW_IS_NULL(spProduct) || !spProduct->SetProductDirectory(fs_to_string(m_spFolder->GetPath())) ||
      !spProduct->ReadThrough(m_spFolder->Held()) ||
      !CProductXMLParser::ParseProductFileIn(m_spFolder->Held(), strProductFile,
                                             fs_to_string(m_spFolder->GetPath() / strProductFile), spProduct, nError)) {
    Set(Verdict::kRefused, CBWString("the product's document cannot be read to judge the save's: ") +
                               (nError != 0 ? platform::WhyNotOpened(nError) : "see the log"));
    return false;
  }
  if (!CProductSaveXMLParser::ParseProductFileIn(rSave, strDocument, strShown, spProduct, nError)) {
    Set(Verdict::kNotWhole, nError == ENOENT
                                ? CBWString("it has no document of its own")
                                : CBWString("its own document cannot be read: ") + platform::WhyNotOpened(nError));
    return false;
  }
  for (const CReleasePtr& spRelease : spProduct->GetReleases())
    for (const CPlayablePtr& spPlayable : spRelease ? spRelease->GetPlayables() : PlayableVec())
      if (spPlayable && IsSaveType(spPlayable->GetType()) && spPlayable->GetHash() == m_strPlayableHash) return true;
  Set(Verdict::kNotWhole, "its own document names another save");
  return false;
}

bool CLibrarianOperLookAtSaveFolder::HasEveryFile(const platform::HeldFolder& rSave, const CChunk::FileVec& vecNew) {
  const CChunk::GoOn fnGoOn = CVelmoraOperationQueue::PerformingQueueGoesOn;
  for (const CChunk::File& rListed : vecNew) {
    CChunk::FileVec vecOne(1);
    vecOne[0].m_strPath = rListed.m_strPath;
    // Opened below the folder held through no link, never waiting: a pipe or a link there
    // is a file that is not there.
    const bool bHashed = CChunk::ComputeHashesAndSizesBelow(rSave, vecOne, fnGoOn);
    if (!fnGoOn()) return false;
    if (!bHashed) {
      Set(Verdict::kNotWhole, CBWString("its file '") + rListed.m_strPath + "' cannot be read");
      return false;
    }
    if (!IsSameFile(vecOne[0], rListed)) {
      Set(Verdict::kNotWhole, CBWString("its file '") + rListed.m_strPath + "' differs from its chunk list");
      return false;
    }
  }
  return true;
}
