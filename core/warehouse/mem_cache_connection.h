// CMemCacheConnection: a minimal memcache client that stores text values with the text
// protocol's "set" command over plain TCP. It connects when made and again on the next
// use after any failure; nothing is retried in the middle of a command.
//
// Every wait is bounded: connecting gives up after 10 seconds, and a send or a receive
// that makes no progress for 10 seconds fails the command, so a server that stops
// answering never holds the caller. One thread uses a connection at a time.
#pragma once

#include <cstddef>
#include <memory>

#include "common/text/bw_string.h"

namespace platform {
class TcpConnection;
}

class CMemCacheConnection {
 public:
  // rStrAddress: host, a colon, port. A failed connect is reported; the next use retries.
  explicit CMemCacheConnection(const CBWString& rStrAddress);
  ~CMemCacheConnection();
  CMemCacheConnection(const CMemCacheConnection&) = delete;
  CMemCacheConnection& operator=(const CMemCacheConnection&) = delete;

  // Stores rStrData under rStrKey, expiring after nExpTime (as the protocol defines it).
  // True only when the server answers "STORED". A reply other than that leaves the
  // connection open; a send or receive failure closes it.
  bool MemCacheSet(const CBWString& rStrKey, int nExpTime, const CBWString& rStrData);

  bool Connect();
  bool Disconnect();  // always true
  bool IsConnected() const { return m_pConnection != nullptr; }

 private:
  bool SendData(const void* pvData, size_t byteCount);
  bool RecvData(void* pvData, size_t* pByteCount);
  bool SendLine(const CBWString& rStrLine);
  bool RecvLine(CBWString* pStrLine);

  CBWString m_strAddress;
  std::unique_ptr<platform::TcpConnection> m_pConnection;
};
