/*
 * Turns the link's messages into JSON objects and back. The writing side puts the type text in
 * first, through CGameClientMsg::ToJSON, and then the class's own fields; the reading side takes
 * the fields alone, since HandleMsgIfOfType has matched the type before it calls FromJSON. Both
 * directions stop at the first field that fails and return false, which can leave the object or
 * message half filled, so the caller must drop it. A property name has to be spelled alike in both
 * directions.
 */
#include "core/game_messages/game_client_msg.h"

#include "common/json/json_helpers.h"

// Dispatch goes by an exact comparison with these texts, so each must be unique and the same in
// the plug-in and the game client.
const CBWString CGCMsg_Ping::MSG_TYPE("ping");
const CBWString CGCMsg_Pong::MSG_TYPE("pong");
const CBWString CGCMsg_ClientLaunched::MSG_TYPE("client_launched");
const CBWString CGCMsg_StartPocket::MSG_TYPE("start_pocket");
const CBWString CGCMsg_PocketStarted::MSG_TYPE("pocket_started");
const CBWString CGCMsg_PocketFailed::MSG_TYPE("pocket_failed");
const CBWString CGCMsg_PocketBlocked::MSG_TYPE("pocket_blocked");
const CBWString CGCMsg_DrawIOSurface::MSG_TYPE("draw_iosurface");
const CBWString CGCMsg_WindowResized::MSG_TYPE("window_resized");
const CBWString CGCMsg_Quit::MSG_TYPE("quit");
const CBWString CGCMsg_MouseButtonDown::MSG_TYPE("mouse_down");
const CBWString CGCMsg_MouseButtonUp::MSG_TYPE("mouse_up");
const CBWString CGCMsg_MouseMove::MSG_TYPE("mouse_move");
const CBWString CGCMsg_MouseScroll::MSG_TYPE("mouse_scroll");
const CBWString CGCMsg_KeyPress::MSG_TYPE("key_press");
const CBWString CGCMsg_KeyRelease::MSG_TYPE("key_release");

// GetType is virtual, so this one body writes the right text for each class, and it is all that a
// message without fields needs.
bool CGameClientMsg::ToJSON(json::Object& rObject) const {
  if (BW_CALL_FAILED(JSON_SetPropValue(rObject, "type", GetType()))) return false;
  return true;
}

bool CGCMsg_StartPocket::ToJSON(json::Object& rObject) const {
  if (!CGameClientMsg::ToJSON(rObject)) return false;
  // The pointer travels as a 32-bit number; only its low bits survive, which is all the
  // receiver could use anyway (it builds its own render parent).
  const int32_t nRenderParent = static_cast<int32_t>(reinterpret_cast<uintptr_t>(m_pvRenderParent));
  if (BW_CALL_FAILED(JSON_SetPropValue(rObject, "vpd", m_strVpdData))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rObject, "width", m_nWidth))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rObject, "height", m_nHeight))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rObject, "fullscreen", m_bIsFullscreen))) return false;
  // A pointer of 0x7F0012345678 goes out as 0x12345678, that is 305419896.
  if (BW_CALL_FAILED(JSON_SetPropValue(rObject, "render_parent", nRenderParent))) return false;
  return true;
}

bool CGCMsg_StartPocket::FromJSON(const json::Object& rObject) {
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "vpd", m_strVpdData))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "width", m_nWidth))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "height", m_nHeight))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "fullscreen", m_bIsFullscreen))) return false;
  int32_t nRenderParent = 0;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "render_parent", nRenderParent))) return false;
  // The number is widened with its sign, so on a 64-bit build 0x80000000 comes back as
  // 0xFFFFFFFF80000000. The result is no usable address and must not be dereferenced.
  m_pvRenderParent = reinterpret_cast<void*>(static_cast<intptr_t>(nRenderParent));
  return true;
}

bool CGCMsg_PocketFailed::ToJSON(json::Object& rObject) const {
  if (!CGameClientMsg::ToJSON(rObject)) return false;
  // This name has a capital where the others use underscores. It is part of the wire format, so it
  // can only change together with FromJSON and the other side of the link.
  if (BW_CALL_FAILED(JSON_SetPropValue(rObject, "failCode", m_nFailCode))) return false;
  return true;
}

bool CGCMsg_PocketFailed::FromJSON(const json::Object& rObject) {
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "failCode", m_nFailCode))) return false;
  return true;
}

bool CGCMsg_PocketBlocked::ToJSON(json::Object& rObject) const {
  if (!CGameClientMsg::ToJSON(rObject)) return false;
  // An empty reason is left out rather than sent as empty text, so the missing property itself
  // says that the reason is unknown.
  if (m_strBlockedReason.empty()) return true;
  if (BW_CALL_FAILED(JSON_SetPropValue(rObject, "blocked_reason", m_strBlockedReason))) return false;
  return true;
}

bool CGCMsg_PocketBlocked::FromJSON(const json::Object& rObject) {
  // A message without a reason is valid: m_strBlockedReason keeps its value, which is empty in a
  // newly built message.
  if (!JSON_HasProperty(rObject, "blocked_reason")) return true;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "blocked_reason", m_strBlockedReason))) return false;
  return true;
}

bool CGCMsg_DrawIOSurface::ToJSON(json::Object& rObject) const {
  if (!CGameClientMsg::ToJSON(rObject)) return false;
  // A double is exact up to 2^53, so a 32-bit identifier, at most 4294967295, arrives unchanged.
  if (BW_CALL_FAILED(JSON_SetPropValue(rObject, "io_surface_id", m_uIOSurfaceId))) return false;
  return true;
}

bool CGCMsg_DrawIOSurface::FromJSON(const json::Object& rObject) {
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "io_surface_id", m_uIOSurfaceId))) return false;
  return true;
}

bool CGCMsg_WindowResized::ToJSON(json::Object& rObject) const {
  if (!CGameClientMsg::ToJSON(rObject)) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rObject, "width", m_nWidth))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rObject, "height", m_nHeight))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rObject, "fullscreen", m_bIsFullscreen))) return false;
  return true;
}

// All three fields are required, fullscreen included, although OnClientChangedSize takes only the
// width and height.
bool CGCMsg_WindowResized::FromJSON(const json::Object& rObject) {
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "width", m_nWidth))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "height", m_nHeight))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "fullscreen", m_bIsFullscreen))) return false;
  return true;
}

// Writes no type, so its output alone could not be dispatched; CGCMsg_MouseButtonDown and
// CGCMsg_MouseButtonUp put the type in first.
bool CGCMsg_MouseButtonEvent::ToJSON(json::Object& rObject) const {
  if (BW_CALL_FAILED(JSON_SetPropValue(rObject, "button", m_objEvent.m_Btn))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rObject, "x", m_objEvent.m_x))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rObject, "y", m_objEvent.m_y))) return false;
  return true;
}

// Both button messages inherit this reader, so a change to a field here affects the two alike.
bool CGCMsg_MouseButtonEvent::FromJSON(const json::Object& rObject) {
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "button", m_objEvent.m_Btn))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "x", m_objEvent.m_x))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "y", m_objEvent.m_y))) return false;
  return true;
}

bool CGCMsg_MouseButtonDown::ToJSON(json::Object& rObject) const {
  // Both bases are named in full because a plain ToJSON call would be virtual and come back to
  // this method without end. The && keeps the type first and skips the fields when it fails.
  return CGameClientMsg::ToJSON(rObject) && CGCMsg_MouseButtonEvent::ToJSON(rObject);
}

bool CGCMsg_MouseButtonUp::ToJSON(json::Object& rObject) const {
  return CGameClientMsg::ToJSON(rObject) && CGCMsg_MouseButtonEvent::ToJSON(rObject);
}

// There is no button to carry, so this class derives straight from CGameClientMsg and writes the
// type itself.
bool CGCMsg_MouseMove::ToJSON(json::Object& rObject) const {
  if (!CGameClientMsg::ToJSON(rObject)) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rObject, "x", m_objEvent.m_x))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rObject, "y", m_objEvent.m_y))) return false;
  return true;
}

bool CGCMsg_MouseMove::FromJSON(const json::Object& rObject) {
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "x", m_objEvent.m_x))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "y", m_objEvent.m_y))) return false;
  return true;
}

bool CGCMsg_MouseScroll::ToJSON(json::Object& rObject) const {
  if (!CGameClientMsg::ToJSON(rObject)) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rObject, "x", m_objEvent.m_x))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rObject, "y", m_objEvent.m_y))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rObject, "dx", m_objEvent.m_dx))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rObject, "dy", m_objEvent.m_dy))) return false;
  return true;
}

bool CGCMsg_MouseScroll::FromJSON(const json::Object& rObject) {
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "x", m_objEvent.m_x))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "y", m_objEvent.m_y))) return false;
  // The deltas are signed and lose any fraction toward zero: -1.9 is read as -1 and 0.7 as 0, so a
  // scroll of less than one unit arrives as none.
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "dx", m_objEvent.m_dx))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "dy", m_objEvent.m_dy))) return false;
  return true;
}

// The three values are unsigned 32-bit numbers, which a double holds exactly, so no modifier bit
// is lost. As with the mouse buttons, the type is left to the derived classes.
bool CGCMsg_KeyPressEvent::ToJSON(json::Object& rObject) const {
  if (BW_CALL_FAILED(JSON_SetPropValue(rObject, "key_code", m_objEvent.m_nKeyCode))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rObject, "character", m_objEvent.m_nCharacter))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rObject, "modifiers", m_objEvent.m_nModifierFlags))) return false;
  return true;
}

bool CGCMsg_KeyPressEvent::FromJSON(const json::Object& rObject) {
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "key_code", m_objEvent.m_nKeyCode))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "character", m_objEvent.m_nCharacter))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "modifiers", m_objEvent.m_nModifierFlags))) return false;
  return true;
}

bool CGCMsg_KeyPress::ToJSON(json::Object& rObject) const {
  return CGameClientMsg::ToJSON(rObject) && CGCMsg_KeyPressEvent::ToJSON(rObject);
}

// The fields are those of a key press; only the text from GetType tells the two apart.
bool CGCMsg_KeyRelease::ToJSON(json::Object& rObject) const {
  return CGameClientMsg::ToJSON(rObject) && CGCMsg_KeyPressEvent::ToJSON(rObject);
}
