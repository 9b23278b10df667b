/*
 * Opens and closes a disk file through a std::fstream kept in the base's stream pointer.
 * Constructors and both Open overloads convert their arguments to flag bits and end in OpenFile,
 * which creates the stream object once and reuses it for later files. Failures are not returned or
 * thrown here, so callers check IsOpen after each open.
 */
#include "common/streams/file_stream.h"

#include <fstream>
#include <iostream>
#include <string>

namespace {

// The standard fstream rules apply to the combination: FLAG_WRITE alone (2) creates or empties the
// file, while FLAG_READ | FLAG_WRITE (3) needs an existing file and keeps its contents.
std::ios::openmode ModeFromFlags(unsigned int uFlags) {
  std::ios::openmode eMode = std::ios::binary;
  if ((uFlags & CFileStream::FLAG_READ) != 0) eMode |= std::ios::in;
  if ((uFlags & CFileStream::FLAG_WRITE) != 0) eMode |= std::ios::out;
  if ((uFlags & CFileStream::FLAG_TRUNCATE) != 0) eMode |= std::ios::trunc;
  if ((uFlags & CFileStream::FLAG_AT_END) != 0) eMode |= std::ios::ate;
  return eMode;
}

unsigned int FlagsFromInput(bool bInput) { return bInput ? CFileStream::FLAG_READ : CFileStream::FLAG_WRITE; }

}  // namespace

CFileStream::CFileStream(const char* lpszFileName, bool bInput) : m_strFileName(lpszFileName), m_bInput(bInput) {
  OpenFile(m_strFileName, FlagsFromInput(bInput));
}

CFileStream::CFileStream(const CBWString& strFileName, unsigned int uFlags)
    : m_strFileName(strFileName), m_bInput((uFlags & FLAG_READ) != 0) {
  OpenFile(m_strFileName, uFlags);
}

CFileStream::~CFileStream() { Close(); }

void CFileStream::Open(const CBWString& strFileName, unsigned int uFlags) {
  // An fstream that is still open refuses another open, so the current file has to go first.
  Close();
  OpenFile(strFileName, uFlags);
}

void CFileStream::Open(const char* lpszFileName, bool bInput) { Open(CBWString(lpszFileName), FlagsFromInput(bInput)); }

void CFileStream::OpenFile(const CBWString& strFileName, unsigned int uFlags) {
  // The name's bytes are used as they are: nothing is cut at invalid UTF-8. A name with a
  // NUL would be cut short there and name another file, so it stays closed.
  const std::string strPath(strFileName.data(), strFileName.size());
  if (!m_lpStream) m_lpStream = std::make_unique<std::fstream>();
  if (strPath.find('\0') != std::string::npos) return;
  auto* pFile = static_cast<std::fstream*>(m_lpStream.get());
  // Error bits left by the previous file are dropped, so a failure seen afterwards belongs to this
  // open.
  pFile->clear();
  pFile->open(strPath, ModeFromFlags(uFlags));
  m_lpStream->sync();
}

void CFileStream::Close() {
  // The check covers a stream not yet created, and closing an fstream with no file would set its
  // fail bit.
  if (IsOpen()) static_cast<std::fstream*>(m_lpStream.get())->close();
}

// The cast relies on m_lpStream holding the std::fstream that OpenFile creates; another stream
// type there would be undefined behaviour.
bool CFileStream::IsOpen() const { return m_lpStream && static_cast<const std::fstream*>(m_lpStream.get())->is_open(); }

void CFileStream::DisplayInfo() {
  std::cout << "Serialized Object File - name: \"" << m_strFileName.c_str() << "\" input=" << (m_bInput ? 1 : 0)
            << std::endl;
}
