/*
 * Serializes integers and strings as raw bytes through m_lpStream. Every write ends in Write and
 * every read in Read, which tests for the end first, so a read there yields zero or empty text.
 * Strings carry their count in front, and the general string readers pick the decoder from
 * m_eEncoding.
 */
#include "common/streams/stream.h"

#include <cstring>
#include <iostream>
#include <vector>

#include "common/logging/log.h"
#include "common/text/bw_compact_string.h"

CStream::~CStream() = default;

void CStream::Write(const char* lpszValue, size_t count) {
  m_lpStream->write(lpszValue, static_cast<std::streamsize>(count));
}

void CStream::WriteInt(int nValue) { Write(reinterpret_cast<const char*>(&nValue), sizeof(nValue)); }

void CStream::WriteUnsignedInt(unsigned int uValue) { Write(reinterpret_cast<const char*>(&uValue), sizeof(uValue)); }

void CStream::WriteInt64(int64_t nValue) { Write(reinterpret_cast<const char*>(&nValue), sizeof(nValue)); }

void CStream::WriteString(const char* lpszString) {
  // The NUL is not stored: "abc" becomes the count 3 and three bytes, 7 in all.
  const uint32_t uLength = static_cast<uint32_t>(std::strlen(lpszString));
  Write(reinterpret_cast<const char*>(&uLength), sizeof(uLength));
  if (uLength != 0) Write(lpszString, uLength);
}

void CStream::WriteString(const CBWCompactString& strValue) { WriteString(strValue.c_str()); }

void CStream::WriteString(const CBWString& strValue) { WriteString(strValue.c_str()); }

void CStream::Read(char* lpszValue, size_t count) {
  if (EndOfFile()) {
    // The destination needs room for one byte even when count is 0.
    lpszValue[0] = 0;
    BW_LOG_ERROR(BWCOMMON, "CStream::Read found premature end of file trying to read %d bytes.",
                 static_cast<int>(count));
    return;
  }
  m_lpStream->read(lpszValue, static_cast<std::streamsize>(count));
}

int CStream::ReadInt() {
  // A read at the end gives 0, and one cut short leaves the missing bytes 0.
  int nValue = 0;
  Read(reinterpret_cast<char*>(&nValue), sizeof(nValue));
  return nValue;
}

unsigned int CStream::ReadUnsignedInt() {
  unsigned int uValue = 0;
  Read(reinterpret_cast<char*>(&uValue), sizeof(uValue));
  return uValue;
}

int64_t CStream::ReadInt64() {
  int64_t nValue = 0;
  Read(reinterpret_cast<char*>(&nValue), sizeof(nValue));
  return nValue;
}

std::unique_ptr<char[]> CStream::ReadStringUTF8() {
  const uint32_t uLength = ReadUnsignedInt();
  // Widened before adding 1, since 32-bit arithmetic would turn 4294967295 + 1 into 0. The extra
  // zero byte ends the text even after a short read.
  auto arrText = std::make_unique<char[]>(static_cast<size_t>(uLength) + 1);  // zero-filled
  if (uLength != 0) Read(arrText.get(), uLength);
  return arrText;
}

std::unique_ptr<char[]> CStream::ReadStringUCS2() {
  const uint32_t uCount = ReadUnsignedInt();
  std::vector<uint16_t> vecUnits(static_cast<size_t>(uCount) + 1, 0);
  if (uCount != 0) Read(reinterpret_cast<char*>(vecUnits.data()), static_cast<size_t>(uCount) * 2);
  // Stops at the first 0 unit or the first unit that cannot be encoded, so the result can hold
  // less than uCount suggests.
  const CBWString strText = CBWString::FromUCS2(vecUnits.data());
  auto arrText = std::make_unique<char[]>(strText.size() + 1);
  std::memcpy(arrText.get(), strText.data(), strText.size());
  return arrText;
}

std::unique_ptr<char[]> CStream::ReadString(int eEncoding) {
  if (eEncoding == ENCODING_UCS2) return ReadStringUCS2();
  if (eEncoding == ENCODING_UTF8) return ReadStringUTF8();
  return nullptr;
}

CBWString CStream::ReadCBWString() {
  std::unique_ptr<char[]> arrText = ReadString(m_eEncoding);
  return arrText ? CBWString(arrText.get()) : CBWString();
}

CBWCompactString CStream::ReadCBWCompactString() {
  CBWCompactString strValue;
  std::unique_ptr<char[]> arrText = ReadString(m_eEncoding);
  if (arrText) strValue.Assign(arrText.get());
  return strValue;
}

bool CStream::EndOfFile() {
  m_lpStream->peek();
  // The flag must be read before clear() wipes it. Without clear(), later reads would fail even
  // after new data was written.
  const bool bEnd = m_lpStream->eof();
  m_lpStream->clear();
  return bEnd;
}

long CStream::GetLength() { return static_cast<long>(m_lpStream->tellp()); }

void CStream::ResetStream(long nPosition) {
  // Both are set because a string buffer keeps two positions, while a file buffer has one joint
  // position.
  m_lpStream->seekg(nPosition, std::ios::beg);
  m_lpStream->seekp(nPosition, std::ios::beg);
}

// The read position moves to the end too, so call ResetStream before reading back what was
// written.
void CStream::SeekEnd() {
  m_lpStream->seekg(0, std::ios::end);
  m_lpStream->seekp(0, std::ios::end);
}

long CStream::GetReadPos() { return static_cast<long>(m_lpStream->tellg()); }

long CStream::GetWritePos() { return static_cast<long>(m_lpStream->tellp()); }

void CStream::DisplayInfo() {
  std::cout << "Serialized Object Stream - " << GetLength() << " bytes written" << std::endl;
}

const char* CStream::GetCharData() { return nullptr; }
