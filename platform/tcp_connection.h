// A plain TCP connection to "host:port" (host name, dotted address or [v6] address).
// Every wait is bounded: connecting, sending and receiving each give up after their
// time-out, so a peer that stops answering never holds the caller forever. One thread
// uses a connection at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace platform {

class TcpConnection {
 public:
  enum class ConnectResult { kConnected, kBadAddress, kFailed, kTimedOut };
  enum class IoResult {
    kDone,      // some bytes moved; see the count
    kClosed,    // the peer closed the connection (receiving only)
    kTimedOut,  // nothing moved within the time-out
    kError,     // the connection failed; see the system error
  };

  // Connects within nConnectTimeoutMs; later sends and receives wait at most nIoTimeoutMs.
  static std::unique_ptr<TcpConnection> Connect(const std::string& strAddress, int nConnectTimeoutMs, int nIoTimeoutMs,
                                                ConnectResult& eResult, std::string& strError);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Sends some of the bytes; nSent says how many.
  IoResult Send(const void* pvData, size_t nByteCount, size_t& nSent, int& nError);
  // Receives up to nByteCount bytes; nReceived says how many.
  IoResult Receive(void* pvData, size_t nByteCount, size_t& nReceived, int& nError);

 private:
  explicit TcpConnection(int fd) : m_fd(fd) {}
  int m_fd;
};

}  // namespace platform
