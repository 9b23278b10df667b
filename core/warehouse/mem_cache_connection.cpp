/*
 * Stores one text value per call on a memcache server and reports whether the server took it. A
 * store checks the key, reconnects if no connection is held, sends a command line and then the
 * value as a second line, and reads one reply line. All of this goes through two byte-level
 * helpers that drop the connection on a socket error. The held connection pointer is the only
 * state between calls: null means not connected, and the next store then opens a new one.
 */
#include "core/warehouse/mem_cache_connection.h"

#include <string>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "platform/tcp_connection.h"

namespace {
constexpr int kConnectTimeoutMs = 10 * 1000;
constexpr int kIoTimeoutMs = 10 * 1000;

// The text protocol ends a key at a blank and a command at a line end, so a key holding
// either (or any control character) would be read as something else; 250 bytes at most.
bool IsValidKey(const CBWString& rStrKey) {
  if (rStrKey.empty() || rStrKey.size() > 250) return false;
  for (const char c : rStrKey) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would pass for
    // control characters in the comparison below; as unsigned values they are 0x80 and up and are
    // accepted.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}
}  // namespace

CMemCacheConnection::CMemCacheConnection(const CBWString& rStrAddress) : m_strAddress(rStrAddress) {
  BW_CALL_FAILED(Connect());
}

CMemCacheConnection::~CMemCacheConnection() { Disconnect(); }

bool CMemCacheConnection::Connect() {
  // The old connection goes first, so a failed attempt leaves the pointer null and IsConnected()
  // tells the truth.
  Disconnect();
  platform::TcpConnection::ConnectResult eResult = platform::TcpConnection::ConnectResult::kFailed;
  std::string strError;
  std::unique_ptr<platform::TcpConnection> pConnection =
      platform::TcpConnection::Connect(m_strAddress.GetUTF8(), kConnectTimeoutMs, kIoTimeoutMs, eResult, strError);
  if (!pConnection) {
    if (eResult == platform::TcpConnection::ConnectResult::kTimedOut) {
      BW_LOG_ERROR(VELMORA, "Timed out connecting to %s", m_strAddress.c_str());
    } else {
      BW_LOG_ERROR(VELMORA, "Failed to establish connection to %s", m_strAddress.c_str());
      BW_LOG_ERROR(VELMORA, "%s", strError.c_str());
    }
    return false;
  }
  BW_LOG_INFO(VELMORA, "Successfully connected to %s", m_strAddress.c_str());
  m_pConnection = std::move(pConnection);
  return true;
}

bool CMemCacheConnection::Disconnect() {
  if (m_pConnection) {
    BW_LOG_INFO(VELMORA, "Disconnecting...");
    m_pConnection.reset();
  }
  return true;
}

bool CMemCacheConnection::SendData(const void* pvData, size_t byteCount) {
  if (BW_IS_NULL(m_pConnection) || BW_IS_NULL_ARG(pvData) || BW_CHECK_FAILED(byteCount > 0)) return false;
  const char* pBytes = static_cast<const char*>(pvData);
  size_t nDone = 0;
  // One send may take only part of the bytes: if 4 of 10 go out, the next round starts at offset 4
  // with 6 left.
  while (nDone < byteCount) {
    size_t nSent = 0;
    int nError = 0;
    const platform::TcpConnection::IoResult eResult =
        m_pConnection->Send(pBytes + nDone, byteCount - nDone, nSent, nError);
    if (eResult != platform::TcpConnection::IoResult::kDone) {
      if (eResult == platform::TcpConnection::IoResult::kTimedOut)
        BW_LOG_ERROR(VELMORA, "No progress sending to %s for %d seconds", m_strAddress.c_str(), kIoTimeoutMs / 1000);
      BW_LOG_ERROR(VELMORA, "Socket error when sending data to %s", m_strAddress.c_str());
      // Part of a command may already be with the server, so the stream cannot be reused; closing
      // it makes the next command start on a fresh one.
      Disconnect();
      return false;
    }
    nDone += nSent;
  }
  return true;
}

// *pByteCount is the buffer's size on entry and the number of bytes received on success, which may
// be smaller; a failure leaves it unchanged.
bool CMemCacheConnection::RecvData(void* pvData, size_t* pByteCount) {
  if (BW_IS_NULL(m_pConnection) || BW_IS_NULL_ARG(pvData) || BW_IS_NULL_ARG(pByteCount) ||
      BW_CHECK_FAILED(*pByteCount > 0))
    return false;
  size_t nReceived = 0;
  int nError = 0;
  const platform::TcpConnection::IoResult eResult = m_pConnection->Receive(pvData, *pByteCount, nReceived, nError);
  if (eResult == platform::TcpConnection::IoResult::kDone) {
    *pByteCount = nReceived;
    return true;
  }
  if (eResult == platform::TcpConnection::IoResult::kTimedOut)
    BW_LOG_ERROR(VELMORA, "No answer from %s within %d seconds", m_strAddress.c_str(), kIoTimeoutMs / 1000);
  BW_LOG_ERROR(VELMORA, "Socket error when receiving data from %s", m_strAddress.c_str());
  Disconnect();
  return false;
}

bool CMemCacheConnection::SendLine(const CBWString& rStrLine) {
  if (BW_CALL_FAILED(SendData(rStrLine.c_str(), rStrLine.length()))) return false;
  if (BW_CALL_FAILED(SendData("\r\n", 2))) return false;
  return true;
}

// Holds each character back until the next one shows whether it begins the line end. For
// "STORED\r\n", the '\r' is pending when '\n' arrives, so the text is "STORED" without either. A
// '\r' followed by anything else is kept as text.
bool CMemCacheConnection::RecvLine(CBWString* pStrLine) {
  if (BW_IS_NULL_ARG(pStrLine)) return false;
  pStrLine->clear();
  bool bPending = false;
  char cPending = 0;
  for (;;) {
    char cCharacter = 0;
    size_t byteCount = 1;
    if (BW_CALL_FAILED(RecvData(&cCharacter, &byteCount))) return false;
    if (byteCount == 0) continue;
    if (bPending && cPending == '\r' && cCharacter == '\n') return true;
    if (bPending && cPending != '\0') pStrLine->push_back(cPending);
    cPending = cCharacter;
    bPending = true;
  }
}

bool CMemCacheConnection::MemCacheSet(const CBWString& rStrKey, int nExpTime, const CBWString& rStrData) {
  if (!IsValidKey(rStrKey)) {
    BW_LOG_ERROR(VELMORA, "Refused memcache key '%s': it must be 1 to 250 bytes without blanks or control characters.",
                 rStrKey.c_str());
    return false;
  }
  CBWString strReply;
  bool bSent = false;
  // The first step that fails ends the chain. This branch is empty because a failed Connect()
  // leaves nothing to close. The command line announces the value's length: "hello" with an expiry
  // of 60 under key k gives "set k 0 60 5".
  if (!IsConnected() && BW_CALL_FAILED(Connect())) {
  } else if (BW_CALL_FAILED(SendLine(CBWString::FormatString("set %s 0 %d %d", rStrKey.c_str(), nExpTime,
                                                             static_cast<int>(rStrData.length()))))) {
    Disconnect();
  } else if (BW_CALL_FAILED(SendLine(rStrData))) {
    // The server has been promised a value and would take the next command for its data if the
    // connection stayed in use.
    Disconnect();
  } else if (BW_CALL_FAILED(RecvLine(&strReply))) {
    // A reply that came late would otherwise be read as the answer to the next command.
    Disconnect();
  } else {
    bSent = true;
  }
  if (!bSent) {
    BW_LOG_ERROR(VELMORA, "Failed to set key %s at %s.", rStrKey.c_str(), m_strAddress.c_str());
    return false;
  }
  if (strReply != "STORED") {
    BW_LOG_ERROR(VELMORA, "Failed to set key %s at %s: '%s'", rStrKey.c_str(), m_strAddress.c_str(), strReply.c_str());
    return false;
  }
  return true;
}
