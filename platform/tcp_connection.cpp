/*
 * Connects a stream socket to a textual address and moves bytes over it. Connect splits the
 * address, resolves it and tries the results in turn until one socket connects. The connect itself
 * runs non-blocking under poll; afterwards the socket is switched to blocking and given kernel
 * send and receive time-outs. Send and Receive then report one transfer per call and turn errno
 * into a result, so a caller that needs all its bytes moved has to loop.
 */
#include "platform/tcp_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Splits at the last colon, so "[::1]:80" gives host "::1" and port "80". A colon that is missing,
// first or last is refused, and the port must be all digits; its range is not checked here.
bool SplitAddress(const std::string& strAddress, std::string& strHost, std::string& strPort) {
  const size_t nColon = strAddress.rfind(':');
  if (nColon == std::string::npos || nColon == 0 || nColon + 1 == strAddress.size()) return false;
  strHost = strAddress.substr(0, nColon);
  strPort = strAddress.substr(nColon + 1);
  if (strHost.size() >= 2 && strHost.front() == '[' && strHost.back() == ']')
    strHost = strHost.substr(1, strHost.size() - 2);
  return strPort.find_first_not_of("0123456789") == std::string::npos;
}

// 1500 ms becomes 1 s and 500000 microseconds. Zero would mean no time-out at all to the kernel.
void SetTimeout(int fd, int nOption, int nTimeoutMs) {
  timeval tv{};
  tv.tv_sec = nTimeoutMs / 1000;
  tv.tv_usec = (nTimeoutMs % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, nOption, &tv, sizeof(tv));
}

// Connects one socket to one address within the time-out.
TcpConnection::ConnectResult ConnectOne(const addrinfo* pAddr, int nTimeoutMs, int& fdOut, int& nError) {
  const int fd = socket(pAddr->ai_family, pAddr->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, pAddr->ai_protocol);
  if (fd < 0) {
    nError = errno;
    return TcpConnection::ConnectResult::kFailed;
  }
  if (connect(fd, pAddr->ai_addr, pAddr->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      nError = errno;
      close(fd);
      return TcpConnection::ConnectResult::kFailed;
    }
    pollfd pfd{fd, POLLOUT, 0};
    int nReady = 0;
    while ((nReady = poll(&pfd, 1, nTimeoutMs)) < 0 && errno == EINTR) {
    }
    if (nReady == 0) {
      close(fd);
      return TcpConnection::ConnectResult::kTimedOut;
    }
    // Becoming writable only says that the attempt has ended; SO_ERROR tells whether it succeeded.
    int nSoError = 0;
    socklen_t nLen = sizeof(nSoError);
    if (nReady < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &nSoError, &nLen) != 0 || nSoError != 0) {
      nError = nReady < 0 ? errno : nSoError;
      close(fd);
      return TcpConnection::ConnectResult::kFailed;
    }
  }
  // Blocking from here on, bounded by the socket time-outs.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const int nOne = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
  fdOut = fd;
  return TcpConnection::ConnectResult::kConnected;
}

}  // namespace

std::unique_ptr<TcpConnection> TcpConnection::Connect(const std::string& strAddress, int nConnectTimeoutMs,
                                                      int nIoTimeoutMs, ConnectResult& eResult, std::string& strError) {
  std::string strHost;
  std::string strPort;
  if (!SplitAddress(strAddress, strHost, strPort)) {
    eResult = ConnectResult::kBadAddress;
    strError = "not a host:port address";
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* pList = nullptr;
  const int nGai = getaddrinfo(strHost.c_str(), strPort.c_str(), &hints, &pList);
  if (nGai != 0) {
    eResult = ConnectResult::kBadAddress;
    strError = gai_strerror(nGai);
    return nullptr;
  }
  eResult = ConnectResult::kFailed;
  int fd = -1;
  int nError = 0;
  // Stops at the first address that connects. When none does, eResult holds the outcome of the
  // last attempt, which picks the error text below.
  for (const addrinfo* pAddr = pList; pAddr != nullptr && fd < 0; pAddr = pAddr->ai_next) {
    eResult = ConnectOne(pAddr, nConnectTimeoutMs, fd, nError);
  }
  freeaddrinfo(pList);
  if (fd < 0) {
    strError = eResult == ConnectResult::kTimedOut ? "timed out" : std::strerror(nError);
    return nullptr;
  }
  SetTimeout(fd, SO_RCVTIMEO, nIoTimeoutMs);
  SetTimeout(fd, SO_SNDTIMEO, nIoTimeoutMs);
  return std::unique_ptr<TcpConnection>(new TcpConnection(fd));
}

TcpConnection::~TcpConnection() { close(m_fd); }

TcpConnection::IoResult TcpConnection::Send(const void* pvData, size_t nByteCount, size_t& nSent, int& nError) {
  nSent = 0;
  ssize_t nResult = 0;
  // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE, which by
  // default ends the process.
  while ((nResult = send(m_fd, pvData, nByteCount, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (nResult >= 0) {
    nSent = static_cast<size_t>(nResult);
    return IoResult::kDone;
  }
  nError = errno;
  // The socket is blocking, so EAGAIN here means that SO_SNDTIMEO ran out.
  return (nError == EAGAIN || nError == EWOULDBLOCK) ? IoResult::kTimedOut : IoResult::kError;
}

TcpConnection::IoResult TcpConnection::Receive(void* pvData, size_t nByteCount, size_t& nReceived, int& nError) {
  nReceived = 0;
  ssize_t nResult = 0;
  while ((nResult = recv(m_fd, pvData, nByteCount, 0)) < 0 && errno == EINTR) {
  }
  if (nResult > 0) {
    nReceived = static_cast<size_t>(nResult);
    return IoResult::kDone;
  }
  // Zero from recv means the peer has finished sending. A request for zero bytes could look the
  // same, so nByteCount should be positive.
  if (nResult == 0) return IoResult::kClosed;
  nError = errno;
  return (nError == EAGAIN || nError == EWOULDBLOCK) ? IoResult::kTimedOut : IoResult::kError;
}

}  // namespace platform
