// The plug-in's side of the link to a game client, as the tests play it: a PAIR socket
// bound on a free loopback port, the start message, and what the game client said, with
// its pings answered as the plug-in answers them. One thread uses an object.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "common/json/json_helpers.h"
#include "core/game_messages/game_client_msg.h"
#include "tests/support/hang_bound.h"

namespace velmora_test {

// A description of a game from an installed product (a test's own product name), with the
// test playable "main" of release 1.0.
inline std::string PocketDescriptionFor(const std::string& strProduct) {
  return "<pocket id=\"pocket-1\"><product file=\"" + strProduct + "/product.xml\" name=\"" + strProduct +
         "\" release=\"1.0\"/><playable owner=\"o\" type=\"standard\" name=\"main\" version=\"1\"/>"
         "<options locale=\"en\"/><server/><client user-id=\"u1\" width=\"100\" height=\"100\" "
         "fullscreen=\"false\"/></pocket>";
}

class PluginSidePeer {
 public:
  static constexpr std::chrono::milliseconds kSendBound{10000};

  PluginSidePeer() { Rebind(); }

  // A fresh socket on a new port: a PAIR socket takes one peer, and notices a gone one
  // only in its own time. A send waits for the peer at most kSendBound: an answer to the
  // ping of a game client that has ended since is dropped instead of blocking the test.
  void Rebind() {
    m_socket = zmq::socket_t(m_context, zmq::socket_type::pair);
    m_socket.set(zmq::sockopt::linger, 0);
    m_socket.set(zmq::sockopt::sndtimeo, static_cast<int>(HangBound(kSendBound).count()));
    m_socket.bind("tcp://127.0.0.1:*");
    const std::string strEndpoint = m_socket.get(zmq::sockopt::last_endpoint);
    m_nPort = std::stoi(strEndpoint.substr(strEndpoint.rfind(':') + 1));
  }
  int Port() const { return m_nPort; }
  zmq::context_t& Context() { return m_context; }
  zmq::socket_t& Socket() { return m_socket; }

  void Send(const std::string& strText) { (void)m_socket.send(zmq::buffer(strText), zmq::send_flags::none); }
  // The start of the described game at the size.
  bool SendStart(const std::string& strVpd, int nWidth, int nHeight) {
    CGCMsg_StartPocket msg;
    msg.m_strVpdData = CBWString(strVpd.data(), strVpd.size());
    msg.m_nWidth = nWidth;
    msg.m_nHeight = nHeight;
    json::Object obj;
    if (!msg.ToJSON(obj)) return false;
    Send(obj.ToText());
    return true;
  }

  // Every message received so far, as "type" or "type:failCode"; pings are answered and the
  // surface of each "draw_iosurface" is noted in SurfaceIds().
  std::vector<std::string> Drain() {
    std::vector<std::string> vecHeard;
    zmq::message_t msg;
    while (m_socket.recv(msg, zmq::recv_flags::dontwait)) {
      json::Object obj;
      if (!json::Object::FromText(msg.to_string(), obj)) {
        vecHeard.push_back("<not JSON>");
        continue;
      }
      std::string strEntry = TypeOf(obj);
      int32_t nCode = 0;
      if (JSON_HasProperty(obj, "failCode") && JSON_GetPropValue(obj, "failCode", nCode))
        strEntry += ":" + std::to_string(nCode);
      uint64_t uSurfaceId = 0;
      if (strEntry == "draw_iosurface" && JSON_GetPropValue(obj, "io_surface_id", uSurfaceId))
        m_vecSurfaceIds.push_back(uSurfaceId);
      if (strEntry == "ping") Send(R"({"type":"pong"})");
      vecHeard.push_back(strEntry);
    }
    return vecHeard;
  }
  // The next message other than a ping (pings are answered), or an empty object after the wait.
  json::Object Receive(std::chrono::milliseconds tdWait) {
    const auto tpEnd = std::chrono::steady_clock::now() + HangBound(tdWait);
    while (std::chrono::steady_clock::now() < tpEnd) {
      zmq::pollitem_t items[] = {{m_socket.handle(), 0, ZMQ_POLLIN, 0}};
      if (zmq::poll(items, 1, std::chrono::milliseconds(50)) == 0) continue;
      zmq::message_t msg;
      if (!m_socket.recv(msg, zmq::recv_flags::dontwait)) continue;
      json::Object obj;
      if (!json::Object::FromText(msg.to_string(), obj)) continue;
      if (TypeOf(obj) == "ping") {
        Send(R"({"type":"pong"})");
        continue;
      }
      return obj;
    }
    return json::Object();
  }
  static std::string TypeOf(const json::Object& obj) {
    CBWString strType;
    if (!JSON_HasProperty(obj, "type") || !JSON_GetPropValue(obj, "type", strType)) return "";
    return std::string(strType.data(), strType.size());
  }

  // The surface of every "draw_iosurface" drained, in order.
  std::vector<uint64_t>& SurfaceIds() { return m_vecSurfaceIds; }

 private:
  zmq::context_t m_context{1};
  zmq::socket_t m_socket{m_context, zmq::socket_type::pair};
  int m_nPort = 0;
  std::vector<uint64_t> m_vecSurfaceIds;
};

}  // namespace velmora_test
