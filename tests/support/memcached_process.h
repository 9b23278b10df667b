// A real memcached for one test, on a free loopback port, and a small "get"/"gets" client
// to read back what a program stored. Start and Stop on the test's thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/child_program.h"
#include "tests/support/hang_bound.h"
#include "tests/support/own_port.h"
#include "tests/support/serving_child.h"

namespace velmora_test {

class MemcachedProcess {
 public:
  MemcachedProcess() = default;
  ~MemcachedProcess() { Stop(); }
  MemcachedProcess(const MemcachedProcess&) = delete;
  MemcachedProcess& operator=(const MemcachedProcess&) = delete;

  // Starts memcached and waits (at most 10 s) until it accepts connections; false (with the
  // reason in rStrError) when it cannot.
  bool Start(std::string& rStrError) {
    m_nPort = ClaimOwnPort();
    if (m_nPort <= 0) {
      rStrError = "no free port";
      return false;
    }
    const std::vector<std::string> vecArgs = {"-l", "127.0.0.1", "-p", std::to_string(m_nPort),
                                              "-U", "0",         "-u", "root"};
    m_spChild = StartServing("memcached", vecArgs, {}, {}, m_nPort, HangBound(std::chrono::seconds(10)), rStrError);
    if (!m_spChild && rStrError.find(std::strerror(ENOENT)) != std::string::npos)
      rStrError = "memcached is not installed (scripts/install-deps.sh installs it)";
    return m_spChild != nullptr;
  }

  // Ends memcached at once (what it stored is of no use after the test) and reaps it.
  void Stop() {
    if (m_spChild) m_spChild->Kill();
    m_spChild.reset();
  }

  int Port() const { return m_nPort; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(m_nPort); }

  // The reply to "get KEY", "gets KEY" or "stats" up to "END\r\n" ("" when nothing arrives).
  std::string Command(const std::string& strCommand) const {
    const int fd = Connect();
    if (fd < 0) return "no connection";
    const std::string strLine = strCommand + "\r\n";
    send(fd, strLine.data(), strLine.size(), MSG_NOSIGNAL);
    std::string strReply;
    char buffer[4096];
    while (strReply.size() < 5 || strReply.compare(strReply.size() - 5, 5, "END\r\n") != 0) {
      const ssize_t nRead = recv(fd, buffer, sizeof(buffer), 0);
      if (nRead <= 0) break;
      strReply.append(buffer, static_cast<size_t>(nRead));
    }
    close(fd);
    return strReply;
  }

  // The stored value, or "" when there is none.
  std::string Value(const std::string& strKey) const {
    const std::string strReply = Command("get " + strKey);
    const size_t nLineEnd = strReply.find("\r\n");
    if (strReply.rfind("VALUE ", 0) != 0 || nLineEnd == std::string::npos) return "";
    const size_t nEnd = strReply.rfind("\r\nEND\r\n");
    return strReply.substr(nLineEnd + 2, nEnd - nLineEnd - 2);
  }

  // How many connections memcached has taken since it started, the one this asks through
  // included; 0 when it does not answer.
  uint64_t ConnectionsTaken() const {
    const std::string strReply = Command("stats");
    const std::string strStat = "STAT total_connections ";
    const size_t nAt = strReply.find(strStat);
    return nAt == std::string::npos ? 0 : std::stoull(strReply.substr(nAt + strStat.size()));
  }

  // The "gets" unique number of the stored value, which changes with every store; "" when
  // there is none.
  std::string Unique(const std::string& strKey) const {
    const std::string strReply = Command("gets " + strKey);
    const size_t nLineEnd = strReply.find("\r\n");
    if (strReply.rfind("VALUE ", 0) != 0 || nLineEnd == std::string::npos) return "";
    const std::string strHeader = strReply.substr(0, nLineEnd);
    return strHeader.substr(strHeader.rfind(' ') + 1);
  }

 private:
  int Connect() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(m_nPort));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd);
      return -1;
    }
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
  }

  int m_nPort = -1;
  std::unique_ptr<platform::CChildProgram> m_spChild;
};

}  // namespace velmora_test
