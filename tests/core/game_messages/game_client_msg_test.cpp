/*
 * Checks the JSON form of the game client's messages and the dispatch that hands a parsed message
 * to a handler. The round-trip test fills message objects, writes each to JSON, compares it with
 * literal wire text, then reads several back from that text. The other tests feed hand-written
 * text through FromJSON or through Dispatch, which tries message types in turn against a recording
 * Handler. Log capture shows the failures that the dispatcher's return value does not, since true
 * means only that the type was recognised.
 */
#include "core/game_messages/game_client_msg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/json_helpers.h"
#include "tests/support/log_capture.h"

namespace {

// A failed parse marks the test as failed but does not stop it: gtest's ASSERT macros need a
// function returning void, and this one returns the object.
json::Object Parse(const std::string& strText) {
  json::Object obj;
  EXPECT_TRUE(json::Object::FromText(strText, obj)) << strText;
  return obj;
}

// Member names in iteration order, so a test can check the order of fields separately from their
// values.
std::vector<std::string> Keys(const json::Object& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.GetValue().begin(); it != obj.GetValue().end(); ++it) keys.push_back(it.key());
  return keys;
}

// Records what reached it; a handler that refuses lets the test see the dispatcher's report.
struct Handler {
  std::vector<std::string> handled;
  CGCMsg_WindowResized lastResize;
  CGCMsg_StartPocket lastStart;
  // Returned by every overload after it has recorded the call, so a refused message still shows up
  // in handled and in the last-message fields.
  bool bAccept = true;

  bool HandleMessage(const CGCMsg_Pong&) {
    handled.push_back("pong");
    return bAccept;
  }
  bool HandleMessage(const CGCMsg_WindowResized& msg) {
    handled.push_back("window_resized");
    lastResize = msg;
    return bAccept;
  }
  bool HandleMessage(const CGCMsg_StartPocket& msg) {
    handled.push_back("start_pocket");
    lastStart = msg;
    return bAccept;
  }
};

// The receiver's dispatch over the three types this handler accepts.
bool Dispatch(Handler* pHandler, const json::Object& obj) {
  CBWString strType;
  // Without a readable "type" nothing is tried and the message counts as not recognised.
  if (!JSON_GetPropValue(obj, "type", strType)) return false;
  // The chain stops at the first type that matches, even when its message could not be read or its
  // handler refused; false means that none of the three names matched.
  return HandleMsgIfOfType<CGCMsg_Pong>(pHandler, strType, obj) ||
         HandleMsgIfOfType<CGCMsg_WindowResized>(pHandler, strType, obj) ||
         HandleMsgIfOfType<CGCMsg_StartPocket>(pHandler, strType, obj);
}

// Every message written to text and read back, with the exact text a peer sees.
TEST(GameClientMsgTest, EveryMessageRoundTripsWithTypeFirstAndFieldsInWireOrder) {
  CGCMsg_StartPocket start;
  start.m_strVpdData = CBWString("<vpd a=\"1\"/>");
  start.m_nWidth = 800;
  start.m_nHeight = 600;
  start.m_bIsFullscreen = true;
  CGCMsg_PocketFailed failed;
  failed.m_nFailCode = -7;
  CGCMsg_DrawIOSurface draw;
  // The largest 32-bit unsigned value: it would come out as -1 if it passed through a signed
  // 32-bit integer on the way.
  draw.m_uIOSurfaceId = 4294967295u;
  CGCMsg_WindowResized resized;
  resized.m_nWidth = 640;
  resized.m_nHeight = 480;
  CGCMsg_MouseButtonDown down;
  down.m_objEvent = {2, 10, -20};
  CGCMsg_MouseButtonUp up;
  up.m_objEvent = {1, 3, 4};
  CGCMsg_MouseMove move;
  move.m_objEvent = {5, 6};
  CGCMsg_MouseScroll scroll;
  scroll.m_objEvent = {1, 2, -3, 4};
  CGCMsg_KeyPress press;
  // The modifier value 0x100000 appears in the text below as decimal 1048576.
  press.m_objEvent = {36, 65, 0x100000};
  CGCMsg_KeyRelease release;
  release.m_objEvent = {0xFFFFFFFFu, 0, 1};

  struct Case {
    // Not owned: points at the locals of this test, which outlive the table.
    const CGameClientMsg* pMsg;
    std::string strText;
  };
  const CGCMsg_Ping ping;
  const CGCMsg_Pong pong;
  const CGCMsg_ClientLaunched launched;
  const CGCMsg_PocketStarted started;
  const CGCMsg_PocketBlocked blocked;
  const CGCMsg_Quit quit;
  // The order of the entries matters: the read-back checks below pick their text by index, 3 for
  // start_pocket, 7 for draw_iosurface, 10 for mouse_down, 13 for mouse_scroll and 15 for
  // key_release. Add new cases at the end or adjust those indexes.
  const std::vector<Case> cases = {
      {&ping, R"({"type":"ping"})"},
      {&pong, R"({"type":"pong"})"},
      {&launched, R"({"type":"client_launched"})"},
      {&start,
       R"({"type":"start_pocket","vpd":"<vpd a=\"1\"/>","width":800,"height":600,"fullscreen":true,"render_parent":0})"},
      {&started, R"({"type":"pocket_started"})"},
      {&failed, R"({"type":"pocket_failed","failCode":-7})"},
      {&blocked, R"({"type":"pocket_blocked"})"},
      {&draw, R"({"type":"draw_iosurface","io_surface_id":4294967295})"},
      {&resized, R"({"type":"window_resized","width":640,"height":480,"fullscreen":false})"},
      {&quit, R"({"type":"quit"})"},
      {&down, R"({"type":"mouse_down","button":2,"x":10,"y":-20})"},
      {&up, R"({"type":"mouse_up","button":1,"x":3,"y":4})"},
      {&move, R"({"type":"mouse_move","x":5,"y":6})"},
      {&scroll, R"({"type":"mouse_scroll","x":1,"y":2,"dx":-3,"dy":4})"},
      {&press, R"({"type":"key_press","key_code":36,"character":65,"modifiers":1048576})"},
      {&release, R"({"type":"key_release","key_code":4294967295,"character":0,"modifiers":1})"},
  };
  for (const Case& c : cases) {
    json::Object obj;
    ASSERT_TRUE(c.pMsg->ToJSON(obj)) << c.strText;
    // Compared as parsed objects in order, so the library's number spelling does not matter.
    EXPECT_EQ(Keys(obj), Keys(Parse(c.strText))) << c.strText;
    EXPECT_EQ(obj, Parse(c.strText)) << obj.ToText();
  }

  // The fields come back from the peer's text.
  CGCMsg_StartPocket start2;
  ASSERT_TRUE(start2.FromJSON(Parse(cases[3].strText)));
  EXPECT_EQ(start2.m_strVpdData, start.m_strVpdData);
  EXPECT_EQ(start2.m_nWidth, 800);
  EXPECT_EQ(start2.m_nHeight, 600);
  EXPECT_TRUE(start2.m_bIsFullscreen);
  // The number 0 in "render_parent" reads back as a null pointer.
  EXPECT_EQ(start2.m_pvRenderParent, nullptr);
  CGCMsg_DrawIOSurface draw2;
  ASSERT_TRUE(draw2.FromJSON(Parse(cases[7].strText)));
  EXPECT_EQ(draw2.m_uIOSurfaceId, 4294967295u);
  CGCMsg_MouseButtonDown down2;
  ASSERT_TRUE(down2.FromJSON(Parse(cases[10].strText)));
  EXPECT_EQ(down2.m_objEvent.m_Btn, 2);
  EXPECT_EQ(down2.m_objEvent.m_y, -20);
  CGCMsg_MouseScroll scroll2;
  ASSERT_TRUE(scroll2.FromJSON(Parse(cases[13].strText)));
  EXPECT_EQ(scroll2.m_objEvent.m_dx, -3);
  EXPECT_EQ(scroll2.m_objEvent.m_dy, 4);
  CGCMsg_KeyRelease release2;
  ASSERT_TRUE(release2.FromJSON(Parse(cases[15].strText)));
  EXPECT_EQ(release2.m_objEvent.m_nKeyCode, 0xFFFFFFFFu);
  EXPECT_EQ(release2.m_objEvent.m_nModifierFlags, 1u);
}

TEST(GameClientMsgTest, ReadingTruncatesNumbersAndRefusesWrongTypes) {
  velmora_test::LogCapture capture;
  CGCMsg_WindowResized msg;
  // The fraction is cut off, not rounded: 640.9 gives 640. A negative height is read as it stands,
  // with no range check.
  ASSERT_TRUE(msg.FromJSON(Parse(R"({"type":"window_resized","width":640.9,"height":-1,"fullscreen":false})")));
  EXPECT_EQ(msg.m_nWidth, 640);
  EXPECT_EQ(msg.m_nHeight, -1);

  // In turn: a number where a boolean is required, a missing member, and a string where a number
  // is required. None is converted or given a default.
  for (const char* szText : {R"({"width":640,"height":480,"fullscreen":1})", R"({"width":640,"height":480})",
                             R"({"width":"640","height":480,"fullscreen":true})"}) {
    CGCMsg_WindowResized bad;
    EXPECT_FALSE(bad.FromJSON(Parse(szText))) << szText;
  }
}

TEST(GameClientMsgTest, DispatchMatchesTypesExactlyAndCountsUnreadableMessagesAsRecognised) {
  velmora_test::LogCapture capture;
  Handler handler;

  // Unknown members are ignored.
  EXPECT_TRUE(Dispatch(&handler, Parse(R"({"type":"pong","extra":[1,2]})")));
  // Type names are compared exactly: no message at all.
  EXPECT_FALSE(Dispatch(&handler, Parse(R"({"type":"Pong"})")));
  EXPECT_FALSE(Dispatch(&handler, Parse(R"({"type":"ping"})")));
  // Recognised but not readable: reported and dropped, never handed on.
  capture.Clear();
  // "fullscreen" is missing, so FromJSON fails, yet the result is true because the type name
  // matched.
  EXPECT_TRUE(Dispatch(&handler, Parse(R"({"type":"window_resized","width":640,"height":480})")));
  EXPECT_TRUE(capture.ContainsSubstring("FromJSON"));
  // An empty description still reaches the handler.
  EXPECT_TRUE(
      Dispatch(&handler,
               Parse(R"({"type":"start_pocket","vpd":"","width":1,"height":2,"fullscreen":false,"render_parent":0})")));
  // Checked before the refusing handler runs, as that call adds a "window_resized" entry. Its
  // absence here proves that the unreadable message never reached the handler.
  EXPECT_EQ(handler.handled, (std::vector<std::string>{"pong", "start_pocket"}));
  EXPECT_TRUE(handler.lastStart.m_strVpdData.empty());
  EXPECT_EQ(handler.lastStart.m_nHeight, 2);

  // A handler that fails is reported; the message still counts as recognised.
  handler.bAccept = false;
  // Drops the earlier reports, so the text found next must come from the dispatch that follows.
  capture.Clear();
  EXPECT_TRUE(Dispatch(&handler, Parse(R"({"type":"window_resized","width":1,"height":2,"fullscreen":true})")));
  EXPECT_TRUE(capture.ContainsSubstring("HandleMessage"));
  // The refused message was still parsed and delivered: true can only come from its text, as the
  // field is false in a fresh message.
  EXPECT_TRUE(handler.lastResize.m_bIsFullscreen);

  // No handler: reported, still recognised.
  Handler* pNoHandler = nullptr;
  // Called directly with a typed null pointer, so the template still knows which handler class it
  // is given.
  EXPECT_TRUE(HandleMsgIfOfType<CGCMsg_Pong>(pNoHandler, CBWString("pong"), Parse(R"({"type":"pong"})")));
}

}  // namespace
