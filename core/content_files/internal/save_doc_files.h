// File work shared by the product, save and mod document readers and writers: finding the
// one document in each sub-folder of a saves or mods folder, reading a document below a
// folder held open, and putting a new document in place whole. Stateless; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/text/bw_string.h"

class CDataConsumer;
class CPindleParser;
namespace platform {
class HeldFolder;
class WrittenTree;
}  // namespace platform

namespace content_files_internal {

// Appends <folder>/<entry>/<file name> for every sub-folder entry that holds a regular file
// of that name, in the order the file system lists them. A missing folder (or a path that
// is not a folder) lists nothing and gives true; a folder that cannot be listed is logged
// and gives false.
bool ListSubFolderDocuments(const CBWString& rStrFolder, const CBWString& rStrFileName,
                            CBWString::StringList& vecFiles);

// Reads the document of every sub-folder (as listed above) with a fresh parser each; a
// document that fails is reported with szReportText and the others are still read. False
// only when the folder cannot be listed.
using ParseDocFunc = std::function<bool(const CBWString&)>;
bool ParseSubFolderDocuments(const CBWString& rStrFolder, const CBWString& rStrFileName, const ParseDocFunc& fnParse,
                             const char* szReportText);

// Reads the document strRelPath below rFolder, held open, into rParser: every folder on the
// way and the document itself reached through no link, the document a regular file opened
// without waiting (a named pipe or a device under its name is refused), and read through its
// descriptor alone, never by a path. rStrShownPath is the document's path for the log and
// its folder the base directory of the names in it (CPindleParser::ParseOpenFile). False
// with nError: ENOENT where nothing has that name (not logged), else the reason logged (a
// refused document, EINVAL for one that is not a regular file, ELOOP for a link). A document
// larger than uMaxBytes is refused unread (EFBIG, logged): what it holds is never worth
// reading that far.
bool ParseDocumentIn(CPindleParser& rParser, const platform::HeldFolder& rFolder, const std::string& strRelPath,
                     const CBWString& rStrShownPath, int& nError, uint64_t uMaxBytes = UINT64_MAX);
// The same for the document at a path, opened without waiting.
bool ParseDocumentAt(CPindleParser& rParser, const CBWString& rStrPath, int& nError, uint64_t uMaxBytes);

// Writes the document that the callback produces to a file that must not exist yet. The
// text goes to a temporary file created exclusively in the same folder, which is renamed
// to the name only after the callback succeeded and the file was closed; the rename never
// replaces a file. So the name either holds a whole document or nothing: a failed write
// removes the temporary file. The callback logs its own write errors.
using WriteDocFunc = std::function<bool(CDataConsumer*)>;
bool WriteNewDocument(const CBWString& rStrFilename, const WriteDocFunc& fnWrite);
// The same for the document rStrName directly in rFolder, held open: the temporary file is
// created there through no link, the text goes into it through its descriptor alone (a
// bounded buffer at a time, CBufferedFileConsumer), and it is flushed and renamed in the
// same folder. A failure's cause is logged and left in fs_last_error. With pTree (whose root
// rFolder is), the tree remembers the document as one of the files written into it.
bool WriteNewDocumentIn(const platform::HeldFolder& rFolder, const CBWString& rStrName, const WriteDocFunc& fnWrite,
                        platform::WrittenTree* pTree = nullptr);

}  // namespace content_files_internal
