#include "core/content_files/internal/save_doc_files.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/streams/mem_map_file_stream.h"
#include "platform/random_source.h"

namespace content_files_internal {

namespace {

enum class CreateResult { CREATED, EXISTS, FAILED };

CreateResult CreateFileExclusively(const std::filesystem::path& pathFile) {
  std::FILE* pFile = std::fopen(pathFile.c_str(), "wbx");
  if (pFile == nullptr) return errno == EEXIST ? CreateResult::EXISTS : CreateResult::FAILED;
  std::fclose(pFile);
  return CreateResult::CREATED;
}

// A new empty file beside the target, named after it with a random suffix.
bool CreateTempFile(const std::filesystem::path& pathTarget, std::filesystem::path& pathTemp) {
  for (int nTry = 0; nTry < 8; ++nTry) {
    unsigned long long ullRandom = 0;
    if (BW_CALL_FAILED(platform::FillRandomBytes(&ullRandom, sizeof(ullRandom)))) return false;
    pathTemp = pathTarget;
    pathTemp += CBWString::FormatString("-%016llx.tmp", ullRandom).GetUTF8();
    const CreateResult eResult = CreateFileExclusively(pathTemp);
    if (eResult == CreateResult::CREATED) return true;
    if (eResult == CreateResult::FAILED) break;
  }
  BW_LOG_ERROR(VELMORA, "Couldn't create a temporary file beside '%s'", fs_to_string(pathTarget).c_str());
  return false;
}

bool WriteIntoFile(const std::filesystem::path& pathFile, const WriteDocFunc& fnWrite) {
  CMemMapFileStream output;
  if (BW_CALL_FAILED(output.Open(fs_to_string(pathFile), CMemMapFile::FLAG_WRITE | CMemMapFile::FLAG_TRUNCATE)))
    return false;
  bool bResult = fnWrite(&output);
  if (BW_CALL_FAILED(output.Close())) bResult = false;
  return bResult;
}

}  // namespace

bool ListSubFolderDocuments(const CBWString& rStrFolder, const CBWString& rStrFileName,
                            CBWString::StringList& vecFiles) {
  if (!fs_is_directory(rStrFolder)) return true;
  std::filesystem::path pathFolder;
  if (!fs_to_path(rStrFolder, pathFolder)) return false;
  std::error_code ec;
  std::filesystem::directory_iterator it(pathFolder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& pathEntry = it->path();
    if (!fs_is_directory(pathEntry)) continue;
    const std::filesystem::path pathDoc = pathEntry / rStrFileName.GetUTF8();
    if (fs_is_regular_file(pathDoc)) vecFiles.push_back(fs_to_string(pathDoc));
  }
  if (ec) {
    BW_LOG_ERROR(VELMORA, "Couldn't list directory '%s': %s", rStrFolder.c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

bool WriteNewDocument(const CBWString& rStrFilename, const WriteDocFunc& fnWrite) {
  std::filesystem::path pathTarget;
  if (!fs_to_path(rStrFilename, pathTarget)) return false;
  std::filesystem::path pathTemp;
  if (!CreateTempFile(pathTarget, pathTemp)) return false;
  if (!WriteIntoFile(pathTemp, fnWrite)) {
    fs_remove(pathTemp);
    return false;
  }
  if (!fs_rename(pathTemp, pathTarget)) {
    BW_LOG_ERROR(VELMORA, "Couldn't rename '%s' to '%s'", fs_to_string(pathTemp).c_str(), rStrFilename.c_str());
    fs_remove(pathTemp);
    return false;
  }
  return true;
}

bool IsPathBelowFolder(const CBWString& rStrRelativePath) {
  if (rStrRelativePath.empty() || rStrRelativePath.find('\0') != CBWString::npos) return false;
  std::filesystem::path path;
  if (!fs_to_path(rStrRelativePath, path) || path.has_root_path()) return false;
  bool bHasName = false;
  for (const std::filesystem::path& element : path) {
    if (element == "..") return false;
    if (element != "." && !element.empty()) bHasName = true;
  }
  return bHasName;
}

}  // namespace content_files_internal
