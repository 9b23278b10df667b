// The messages of the link between the browser plug-in and the game client.
//
// One message is one PAIR frame holding one JSON object whose "type" member names it; the
// other members are the message's fields. Numbers cross as JSON doubles and are truncated
// toward zero to the field's integer type when read. Messages are plain values: build one,
// send it, drop it. Both sides dispatch with HandleMsgIfOfType, one call per accepted type.
#pragma once

#include <cstdint>

#include "common/json/json.h"
#include "common/logging/verify.h"
#include "common/text/bw_string.h"

// Input event records as the game module reads them; the receiver hands the game module a
// record with these fields unchanged (key codes, button numbers and coordinates are the
// module's own).
struct CGCInputKey {
  uint32_t m_nKeyCode = 0;
  uint32_t m_nCharacter = 0;
  uint32_t m_nModifierFlags = 0;
};

struct CGCInputMouseMove {
  int32_t m_x = 0;
  int32_t m_y = 0;
};

struct CGCInputMouseButton {
  int32_t m_Btn = 0;
  int32_t m_x = 0;
  int32_t m_y = 0;
};

struct CGCInputMouseScroll {
  int32_t m_x = 0;
  int32_t m_y = 0;
  int32_t m_dx = 0;
  int32_t m_dy = 0;
};

// No virtual destructor on purpose: messages are stack values, never deleted through the base.
class CGameClientMsg {
 public:
  virtual const CBWString& GetType() const = 0;
  // Sets "type" first, then the fields in their wire order; false at the first that fails.
  virtual bool ToJSON(json::Object& rObject) const;

 protected:
  CGameClientMsg() = default;
  CGameClientMsg(const CGameClientMsg&) = default;
  CGameClientMsg& operator=(const CGameClientMsg&) = default;
  ~CGameClientMsg() = default;
};

// A message without fields.
#define VELMORA_GC_EMPTY_MSG(ClassName)                            \
  class ClassName final : public CGameClientMsg {                  \
   public:                                                         \
    static const CBWString MSG_TYPE;                               \
    const CBWString& GetType() const override { return MSG_TYPE; } \
    bool FromJSON(const json::Object&) { return true; }            \
  }

VELMORA_GC_EMPTY_MSG(CGCMsg_Ping);
VELMORA_GC_EMPTY_MSG(CGCMsg_Pong);
VELMORA_GC_EMPTY_MSG(CGCMsg_ClientLaunched);
VELMORA_GC_EMPTY_MSG(CGCMsg_PocketStarted);
VELMORA_GC_EMPTY_MSG(CGCMsg_Quit);

#undef VELMORA_GC_EMPTY_MSG

class CGCMsg_StartPocket final : public CGameClientMsg {
 public:
  static const CBWString MSG_TYPE;
  const CBWString& GetType() const override { return MSG_TYPE; }
  bool ToJSON(json::Object& rObject) const override;
  bool FromJSON(const json::Object& rObject);

  CBWString m_strVpdData;
  int32_t m_nWidth = 0;
  int32_t m_nHeight = 0;
  bool m_bIsFullscreen = false;
  // The sender's render parent, carried as a 32-bit number; the receiver builds its own.
  void* m_pvRenderParent = nullptr;
};

class CGCMsg_PocketFailed final : public CGameClientMsg {
 public:
  static const CBWString MSG_TYPE;
  const CBWString& GetType() const override { return MSG_TYPE; }
  bool ToJSON(json::Object& rObject) const override;
  bool FromJSON(const json::Object& rObject);

  int32_t m_nFailCode = 0;
};

// The fail codes that the game client gives itself in "pocket_failed" when the game cannot
// even be handed to the module; the module's own codes use the same table (the page names
// each code).
enum GameClientFailCode : int32_t {
  GAME_CLIENT_FAIL_NONE = 0,
  GAME_CLIENT_FAIL_PARSE_XML = 2,            // the pocket description does not parse
  GAME_CLIENT_FAIL_FILE_OPEN = 3,            // the described game cannot be opened from the installed content
  GAME_CLIENT_FAIL_OPENGL = 5,               // no render parent: off-screen drawing is unavailable
  GAME_CLIENT_FAIL_CONNECT_TO_SERVER = 6,    // (plug-in side) the game client never linked with its page
  GAME_CLIENT_FAIL_COMMUNICATE_TIMEOUT = 8,  // (plug-in side) the game client went silent
};

// "blocked_reason" is optional: the librarian's text form of why the play is blocked
// ("BLOCKED_BY_LAYER_LOCKS", "BLOCKED_BY_MISSING_CONTENT", ...); written only when known,
// and a receiver without it takes the content as being updated.
class CGCMsg_PocketBlocked final : public CGameClientMsg {
 public:
  static const CBWString MSG_TYPE;
  const CBWString& GetType() const override { return MSG_TYPE; }
  bool ToJSON(json::Object& rObject) const override;
  bool FromJSON(const json::Object& rObject);

  CBWString m_strBlockedReason;
};

class CGCMsg_DrawIOSurface final : public CGameClientMsg {
 public:
  static const CBWString MSG_TYPE;
  const CBWString& GetType() const override { return MSG_TYPE; }
  bool ToJSON(json::Object& rObject) const override;
  bool FromJSON(const json::Object& rObject);

  uint64_t m_uIOSurfaceId = 0;
};

class CGCMsg_WindowResized final : public CGameClientMsg {
 public:
  static const CBWString MSG_TYPE;
  const CBWString& GetType() const override { return MSG_TYPE; }
  bool ToJSON(json::Object& rObject) const override;
  bool FromJSON(const json::Object& rObject);

  int32_t m_nWidth = 0;
  int32_t m_nHeight = 0;
  bool m_bIsFullscreen = false;
};

// "mouse_down" and "mouse_up".
class CGCMsg_MouseButtonEvent : public CGameClientMsg {
 public:
  bool ToJSON(json::Object& rObject) const override;  // the event fields only
  bool FromJSON(const json::Object& rObject);

  CGCInputMouseButton m_objEvent;

 protected:
  CGCMsg_MouseButtonEvent() = default;
  ~CGCMsg_MouseButtonEvent() = default;
};

class CGCMsg_MouseButtonDown final : public CGCMsg_MouseButtonEvent {
 public:
  static const CBWString MSG_TYPE;
  const CBWString& GetType() const override { return MSG_TYPE; }
  bool ToJSON(json::Object& rObject) const override;
};

class CGCMsg_MouseButtonUp final : public CGCMsg_MouseButtonEvent {
 public:
  static const CBWString MSG_TYPE;
  const CBWString& GetType() const override { return MSG_TYPE; }
  bool ToJSON(json::Object& rObject) const override;
};

class CGCMsg_MouseMove final : public CGameClientMsg {
 public:
  static const CBWString MSG_TYPE;
  const CBWString& GetType() const override { return MSG_TYPE; }
  bool ToJSON(json::Object& rObject) const override;
  bool FromJSON(const json::Object& rObject);

  CGCInputMouseMove m_objEvent;
};

class CGCMsg_MouseScroll final : public CGameClientMsg {
 public:
  static const CBWString MSG_TYPE;
  const CBWString& GetType() const override { return MSG_TYPE; }
  bool ToJSON(json::Object& rObject) const override;
  bool FromJSON(const json::Object& rObject);

  CGCInputMouseScroll m_objEvent;
};

// "key_press" and "key_release".
class CGCMsg_KeyPressEvent : public CGameClientMsg {
 public:
  bool ToJSON(json::Object& rObject) const override;  // the event fields only
  bool FromJSON(const json::Object& rObject);

  CGCInputKey m_objEvent;

 protected:
  CGCMsg_KeyPressEvent() = default;
  ~CGCMsg_KeyPressEvent() = default;
};

class CGCMsg_KeyPress final : public CGCMsg_KeyPressEvent {
 public:
  static const CBWString MSG_TYPE;
  const CBWString& GetType() const override { return MSG_TYPE; }
  bool ToJSON(json::Object& rObject) const override;
};

class CGCMsg_KeyRelease final : public CGCMsg_KeyPressEvent {
 public:
  static const CBWString MSG_TYPE;
  const CBWString& GetType() const override { return MSG_TYPE; }
  bool ToJSON(json::Object& rObject) const override;
};

// One dispatch step: false when the type text is not TMsg's; otherwise reads the message,
// hands it to the handler's HandleMessage overload and returns true whatever happened
// (a message that cannot be read or handled is reported and dropped).
template <class TMsg, class THandler>
bool HandleMsgIfOfType(THandler* pHandler, const CBWString& rStrType, const json::Object& rObject) {
  if (rStrType != TMsg::MSG_TYPE) return false;
  if (BW_IS_NULL_ARG(pHandler)) return true;
  TMsg msg;
  if (BW_CALL_FAILED(msg.FromJSON(rObject))) return true;
  BW_CALL_FAILED(pHandler->HandleMessage(msg));
  return true;
}
