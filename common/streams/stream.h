// CStream: a thin serialization stream over a standard binary iostream that writes and
// reads raw host-order integers and length-prefixed strings.
//
// One thread per stream. The stream owns its iostream, which a subclass opens; every
// operation requires it (calling one without a stream, or with a null pointer, is outside
// the contract).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>

#include "common/text/bw_string.h"

class CBWCompactString;

class CStream {
 public:
  enum StringEncoding { ENCODING_UTF8 = 0, ENCODING_UCS2 = 1 };

  CStream() = default;
  virtual ~CStream();
  CStream(const CStream&) = delete;
  CStream& operator=(const CStream&) = delete;

  void Write(const char* lpszValue, size_t count);
  void WriteInt(int nValue);
  void WriteUnsignedInt(unsigned int uValue);
  void WriteInt64(int64_t nValue);
  // A uint32_t byte count, then the bytes (none for the empty text).
  void WriteString(const char* lpszString);
  void WriteString(const CBWCompactString& strValue);
  // The bytes up to the first NUL.
  void WriteString(const CBWString& strValue);

  // Reads count bytes; at the end of the stream logs and reads nothing (the first byte of
  // the destination becomes 0). A read that meets the end part-way delivers what was there.
  void Read(char* lpszValue, size_t count);
  int ReadInt();
  unsigned int ReadUnsignedInt();
  int64_t ReadInt64();
  // A uint32_t count n, then n bytes, returned NUL-terminated.
  std::unique_ptr<char[]> ReadStringUTF8();
  // A uint32_t count n of 16-bit units, then 2n bytes, returned as NUL-terminated UTF-8.
  std::unique_ptr<char[]> ReadStringUCS2();
  // By encoding value (0 UTF-8, 1 UCS-2); null for any other value.
  std::unique_ptr<char[]> ReadString(int eEncoding);
  CBWString ReadCBWString();
  CBWCompactString ReadCBWCompactString();

  // Tests for the end (by peeking) and always clears the stream's error and end flags,
  // so the stream is usable again after a short read.
  bool EndOfFile();

  // The current write position (after SeekEnd: the stream's length).
  virtual long GetLength();
  // Sets both the read and the write position, counted from the start.
  virtual void ResetStream(long nPosition);
  virtual void SeekEnd();
  virtual long GetReadPos();
  virtual long GetWritePos();
  virtual void DisplayInfo();
  virtual const char* GetCharData();

  StringEncoding GetStringEncoding() const { return m_eEncoding; }

 protected:
  std::unique_ptr<std::iostream> m_lpStream;

 private:
  StringEncoding m_eEncoding = ENCODING_UTF8;
};
