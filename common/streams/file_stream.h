// CFileStream: a CStream over a file on disk, always in binary mode.
//
// One thread per stream; the stream owns its open file and closes it when destroyed.
// Success of an open is tested with IsOpen.
#pragma once

#include "common/streams/stream.h"

class CFileStream : public CStream {
 public:
  // Bits of the open flags; binary mode is always added.
  enum : unsigned int { FLAG_READ = 1, FLAG_WRITE = 2, FLAG_TRUNCATE = 4, FLAG_AT_END = 8 };

  // Opens the file for input (true) or output (false).
  CFileStream(const char* lpszFileName, bool bInput);
  CFileStream(const CBWString& strFileName, unsigned int uFlags);
  ~CFileStream() override;

  // Close the open file, then open the named one on the same stream; the stored name and
  // input flag keep their constructor values.
  void Open(const CBWString& strFileName, unsigned int uFlags);
  void Open(const char* lpszFileName, bool bInput);
  void Close();
  bool IsOpen() const;

  void DisplayInfo() override;

  const CBWString& GetFileName() const { return m_strFileName; }
  bool IsInput() const { return m_bInput; }

 protected:
  void OpenFile(const CBWString& strFileName, unsigned int uFlags);

 private:
  CBWString m_strFileName;
  bool m_bInput;
};
