/*
 * Finds, reads and writes single documents, with the parser or the text supplied by the caller.
 * Reading opens the file first and passes the open file to ParseOpened, so the size check and the
 * parser work on the same file. Writing has a CReplacementFile make a temporary file, lets the
 * callback fill it, closes the output, and only then has CommitNew give it the real name. Nothing
 * is kept between calls.
 */
#include "core/content_files/internal/save_doc_files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/fs/bw_fs.h"
#include "common/fs/replacement_file.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/streams/buffered_file_consumer.h"
#include "common/streams/mem_map_file_stream.h"
#include "common/xml/pindle_parser.h"
#include "platform/file_below_folder.h"
#include "platform/folder_writer.h"

namespace content_files_internal {

namespace {

// A new document's temporary file: its name with this after it.
constexpr const char* kTempSuffixPattern = "-%016llx.tmp";

// The output is closed whether or not the callback succeeded, and a failed close turns success
// into failure, since the text may then not be whole in the file.
bool WriteIntoFile(const CBWString& rStrFile, const WriteDocFunc& fnWrite) {
  CMemMapFileStream output;
  if (BW_CALL_FAILED(output.Open(rStrFile, CMemMapFile::FLAG_WRITE | CMemMapFile::FLAG_TRUNCATE))) return false;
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
  // increment(ec) reports an error through ec instead of throwing, and the loop tests ec before it
  // goes on. Files found before an error stay in vecFiles although the result is false.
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

namespace {

bool ParseOpened(CPindleParser& rParser, platform::ReadOnlyFile& rFile, const CBWString& rStrShownPath, int& nError,
                 uint64_t uMaxBytes) {
  // The limit itself is still allowed: with uMaxBytes 1000, a file of 1000 bytes is parsed and one
  // of 1001 gives EFBIG.
  if (rFile.Size() > uMaxBytes) {
    BW_LOG_ERROR(VELMORA, "Not reading %s: %llu bytes, above the %llu a document of its kind may hold",
                 rStrShownPath.c_str(), static_cast<unsigned long long>(rFile.Size()),
                 static_cast<unsigned long long>(uMaxBytes));
    nError = EFBIG;
    return false;
  }
  if (rParser.ParseOpenFile(rFile, rStrShownPath)) return true;
  // The parser only says true or false, so any failure while parsing becomes EINVAL.
  nError = EINVAL;
  return false;
}

}  // namespace

bool ParseDocumentIn(CPindleParser& rParser, const platform::HeldFolder& rFolder, const std::string& strRelPath,
                     const CBWString& rStrShownPath, int& nError, uint64_t uMaxBytes) {
  platform::ReadOnlyFile objFile;
  if (!objFile.OpenBelow(rFolder, strRelPath, nError)) {
    // A missing document is left for the caller to judge from nError; other causes are logged
    // here.
    if (nError != ENOENT) CPindleParser::LogNotOpened(rStrShownPath, nError);
    return false;
  }
  return ParseOpened(rParser, objFile, rStrShownPath, nError, uMaxBytes);
}

bool ParseDocumentAt(CPindleParser& rParser, const CBWString& rStrPath, int& nError, uint64_t uMaxBytes) {
  platform::ReadOnlyFile objFile;
  if (!objFile.OpenPath(rStrPath.GetUTF8(), nError)) {
    // Here a missing file is logged as well, unlike in ParseDocumentIn.
    CPindleParser::LogNotOpened(rStrPath, nError);
    return false;
  }
  return ParseOpened(rParser, objFile, rStrPath, nError, uMaxBytes);
}

bool ParseSubFolderDocuments(const CBWString& rStrFolder, const CBWString& rStrFileName, const ParseDocFunc& fnParse,
                             const char* szReportText) {
  CBWString::StringList vecFiles;
  // The list is complete before the first document is parsed, so what fnParse does in the folder
  // cannot disturb the directory iteration.
  if (!ListSubFolderDocuments(rStrFolder, rStrFileName, vecFiles)) return false;
  for (const CBWString& strFile : vecFiles) {
    if (!fnParse(strFile)) BW_REPORT(ReportCallFailed, szReportText);
  }
  return true;
}

bool WriteNewDocument(const CBWString& rStrFilename, const WriteDocFunc& fnWrite) {
  CReplacementFile objFile(rStrFilename);
  if (!objFile.CreateTempBeside(kTempSuffixPattern)) {
    BW_LOG_ERROR(VELMORA, "Couldn't create a temporary file beside '%s'", rStrFilename.c_str());
    return false;
  }
  // Returning without CommitNew leaves the name untouched.
  if (!WriteIntoFile(objFile.GetTempPath(), fnWrite)) return false;
  // Taken before CommitNew so that the log can still name the temporary file, whatever the commit
  // does to objFile.
  const CBWString strTempPath = objFile.GetTempPath();
  if (!objFile.CommitNew()) {
    BW_LOG_ERROR(VELMORA, "Couldn't rename '%s' to '%s'", strTempPath.c_str(), rStrFilename.c_str());
    return false;
  }
  return true;
}

bool WriteNewDocumentIn(const platform::HeldFolder& rFolder, const CBWString& rStrName, const WriteDocFunc& fnWrite,
                        platform::WrittenTree* pTree) {
  CReplacementFile objFile(rFolder, rStrName);
  if (!objFile.CreateTempBeside(kTempSuffixPattern)) {
    fs_set_last_error(objFile.GetErrorText().GetUTF8());
    BW_LOG_ERROR(VELMORA, "Couldn't create a temporary file beside '%s' (%s)", rStrName.c_str(),
                 objFile.GetErrorText().c_str());
    return false;
  }
  CBufferedFileConsumer output(objFile.GetDescriptor(), objFile.GetTempPath());
  // Close is reached only after the callback succeeded, and it must succeed before the rename, or
  // a document cut short could get the real name.
  if (!fnWrite(&output) || BW_CALL_FAILED(output.Close())) return false;
  const CBWString strTempName = objFile.GetTempPath();
  // The tree counts the file written, as its rename leaves it, whatever comes to have its
  // name later.
  const auto fnCommit = [&objFile] { return objFile.CommitNew(); };
  int nError = 0;
  // With a tree, the rename runs inside NoteRenamedFile, which is given the descriptor so that it
  // can look at the very file that was written. Without one, fnCommit runs directly and nError
  // stays 0.
  const bool bCommitted = pTree != nullptr
                              ? pTree->NoteRenamedFile(rStrName.GetUTF8(), objFile.GetDescriptor(), fnCommit, nError)
                              : fnCommit();
  // Tested before bCommitted so that an error from the tree is reported with its own cause and not
  // as a failed rename.
  if (nError != 0) {
    fs_set_last_error(std::strerror(nError));
    BW_LOG_ERROR(VELMORA, "Couldn't look at '%s' as written (%s)", rStrName.c_str(), std::strerror(nError));
    return false;
  }
  if (!bCommitted) {
    fs_set_last_error(objFile.GetErrorText().GetUTF8());
    BW_LOG_ERROR(VELMORA, "Couldn't rename '%s' to '%s' (%s)", strTempName.c_str(), rStrName.c_str(),
                 objFile.GetErrorText().c_str());
    return false;
  }
  return true;
}

}  // namespace content_files_internal
