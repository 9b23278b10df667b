// CReplacementFile: the way every document is replaced. The new content goes to a
// temporary file created exclusively in the document's folder under a random name; one
// rename then puts it in place, so a reader sees the old document or the whole new one,
// never none and never a part. Anything short of a commit removes the temporary file and
// leaves the document untouched.
//
// A document in a folder of the service's own is replaced through that folder held open
// (platform::HeldFolder), never by its path: the temporary file is created in it through no
// link, written through its descriptor (GetDescriptor), flushed, and renamed over the
// document's name in the same folder, which is then flushed, so a folder on the way swapped
// for a link meanwhile leads nothing elsewhere.
//
// One thread per object; the object owns its temporary file until a commit hands it over
// to the document's name. Durability beyond the rename: see platform/file_replace.h.
#pragma once

#include <string>

#include "common/text/bw_string.h"
#include "platform/file_replace.h"

class CReplacementFile {
 public:
  explicit CReplacementFile(const CBWString& rStrTarget);
  // The document rStrTargetName directly in rFolder (a single name). The folder is read when
  // the temporary file is created, and must be open then; from then on the object holds a
  // descriptor of its own of it until the commit.
  CReplacementFile(const platform::HeldFolder& rFolder, const CBWString& rStrTargetName);
  CReplacementFile(const CReplacementFile&) = delete;
  CReplacementFile& operator=(const CReplacementFile&) = delete;

  // Creates the temporary file in the target's folder, named by szNamePattern, a printf
  // pattern with one long long conversion that is given a random non-negative number
  // ("product-%lld.xml"). False when the target is no valid path or the file cannot be
  // created; nothing is left then.
  bool CreateTemp(const char* szNamePattern);
  // The same with the name made of the target's own file name and szSuffixPattern
  // ("-%016llx.tmp").
  bool CreateTempBeside(const char* szSuffixPattern);
  // For a writer that creates its file exclusively itself (and refuses an existing one):
  // picks a name as CreateTemp does that no file has now, without creating it. Not in a
  // held folder (EINVAL): a name is no use there, the writer writes through the descriptor.
  bool ChooseTempName(const char* szNamePattern);

  // Whether strFileName is a temporary name that szNamePattern makes (its number written
  // as decimal digits): how a writer's leftovers are told from other files.
  static bool IsTempName(const char* szNamePattern, const std::string& strFileName);

  // The target as given: a path, or the name in the held folder.
  const CBWString& GetTarget() const { return m_strTarget; }
  // The temporary file's path; in a held folder its name there.
  const CBWString& GetTempPath() const { return m_strTempPath; }
  // The temporary file open for writing, from CreateTemp (or CreateTempBeside) until the
  // commit or Discard; -1 otherwise. The object owns it: a writer borrows it.
  int GetDescriptor() const { return m_objFile.GetDescriptor(); }
  // The system error of the last failed step, as text.
  CBWString GetErrorText() const;

  // Puts the temporary file in place of the target in one rename, replacing the old one.
  bool CommitReplacing();
  // Puts it in place only when no target exists; an existing one is kept and refused.
  bool CommitNew();
  // Removes the temporary file; the object can create another.
  void Discard();

 private:
  bool MakeTemp(const char* szPattern, bool bBeside, bool bCreate);
  bool MakeTempInFolder(const char* szPattern, bool bBeside, bool bCreate);
  bool Commit(bool bReplace);

  CBWString m_strTarget;
  const platform::HeldFolder* m_pFolder = nullptr;  // the held folder of the target, if any
  CBWString m_strTempPath;
  platform::ReplacementFile m_objFile;
  int m_nError = 0;
};
