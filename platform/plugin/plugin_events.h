// The events a browser delivers to a page object: mouse and key input, window changes
// and browser-stream progress. Each event class names its kind, so a page object's event
// map can match it without relying on run-time type information across the module
// boundary.
#pragma once

#include <cstddef>
#include <cstdint>

namespace FB {

enum class EventKind {
  kMouseDown,
  kMouseUp,
  kMouseMove,
  kMouseScroll,
  kKeyDown,
  kKeyUp,
  kAttached,
  kDetached,
  kResized,
  kRefresh,
  kClipChanged,
  kFocusChanged,
  kStreamCreated,
  kStreamDestroyed,
  kStreamFailedOpen,
  kStreamOpened,
  kStreamDataArrived,
  kStreamCompleted,
};

class PluginEvent {
 public:
  virtual ~PluginEvent() = default;
  virtual EventKind GetKind() const = 0;
};

template <EventKind K>
class KindedEvent : public PluginEvent {
 public:
  static constexpr EventKind kKind = K;
  EventKind GetKind() const override { return K; }
};

enum ModifierState : unsigned int {
  ModifierState_None = 0,
  ModifierState_Shift = 1,
  ModifierState_Control = 2,
  ModifierState_Alt = 4,
  ModifierState_Meta = 8,
};

template <EventKind K>
class MouseButtonEvent : public KindedEvent<K> {
 public:
  enum MouseButton { MouseButton_None = -1, MouseButton_Left = 0, MouseButton_Middle = 1, MouseButton_Right = 2 };
  MouseButtonEvent(MouseButton eButton, int nX, int nY, unsigned int uModifiers = ModifierState_None)
      : m_Btn(eButton), m_x(nX), m_y(nY), m_state(uModifiers) {}
  MouseButton m_Btn;
  int m_x;
  int m_y;
  unsigned int m_state;
};
using MouseDownEvent = MouseButtonEvent<EventKind::kMouseDown>;
using MouseUpEvent = MouseButtonEvent<EventKind::kMouseUp>;

class MouseMoveEvent : public KindedEvent<EventKind::kMouseMove> {
 public:
  MouseMoveEvent(int nX, int nY, unsigned int uModifiers = ModifierState_None)
      : m_x(nX), m_y(nY), m_state(uModifiers) {}
  int m_x;
  int m_y;
  unsigned int m_state;
};

class MouseScrollEvent : public KindedEvent<EventKind::kMouseScroll> {
 public:
  MouseScrollEvent(int nX, int nY, double dDeltaX, double dDeltaY, unsigned int uModifiers = ModifierState_None)
      : m_x(nX), m_y(nY), m_xDelta(dDeltaX), m_yDelta(dDeltaY), m_state(uModifiers) {}
  int m_x;
  int m_y;
  double m_xDelta;
  double m_yDelta;
  unsigned int m_state;
};

template <EventKind K>
class KeyEvent : public KindedEvent<K> {
 public:
  // uKeyCode: the framework's key code; uOSKeyCode: the platform's; uCharacter: the text
  // character the key gives (0 for none).
  KeyEvent(unsigned int uKeyCode, unsigned int uOSKeyCode, unsigned int uCharacter = 0,
           unsigned int uModifiers = ModifierState_None)
      : m_key(uKeyCode), m_os_key(uOSKeyCode), m_character(uCharacter), m_modifiers(uModifiers) {}
  unsigned int m_key;
  unsigned int m_os_key;
  unsigned int m_character;
  unsigned int m_modifiers;
};
using KeyDownEvent = KeyEvent<EventKind::kKeyDown>;
using KeyUpEvent = KeyEvent<EventKind::kKeyUp>;

// Sent with a window or a stream as source: the source was attached to, or detached
// from, the page object.
class AttachedEvent : public KindedEvent<EventKind::kAttached> {};
class DetachedEvent : public KindedEvent<EventKind::kDetached> {};
class ResizedEvent : public KindedEvent<EventKind::kResized> {};
class RefreshEvent : public KindedEvent<EventKind::kRefresh> {};
class ClipChangedEvent : public KindedEvent<EventKind::kClipChanged> {};
class FocusChangedEvent : public KindedEvent<EventKind::kFocusChanged> {
 public:
  explicit FocusChangedEvent(bool bHasFocus) : m_hasFocus(bHasFocus) {}
  bool hasFocus() const { return m_hasFocus; }

 private:
  bool m_hasFocus;
};

class StreamCreatedEvent : public KindedEvent<EventKind::kStreamCreated> {};
class StreamDestroyedEvent : public KindedEvent<EventKind::kStreamDestroyed> {};
class StreamFailedOpenEvent : public KindedEvent<EventKind::kStreamFailedOpen> {};
class StreamOpenedEvent : public KindedEvent<EventKind::kStreamOpened> {};
// A piece of the stream's body: nLength bytes that start at nDataPosition of the body.
class StreamDataArrivedEvent : public KindedEvent<EventKind::kStreamDataArrived> {
 public:
  StreamDataArrivedEvent(const void* pvData, size_t nLength, size_t nDataPosition, float fProgress)
      : m_pvData(pvData), m_nLength(nLength), m_nDataPosition(nDataPosition), m_fProgress(fProgress) {}
  const void* getData() const { return m_pvData; }
  size_t getLength() const { return m_nLength; }
  size_t getDataPosition() const { return m_nDataPosition; }
  float getProgress() const { return m_fProgress; }

 private:
  const void* m_pvData;
  size_t m_nLength;
  size_t m_nDataPosition;
  float m_fProgress;
};
class StreamCompletedEvent : public KindedEvent<EventKind::kStreamCompleted> {
 public:
  explicit StreamCompletedEvent(bool bSuccess) : m_bSuccess(bSuccess) {}
  bool getStatus() const { return m_bSuccess; }

 private:
  bool m_bSuccess;
};

}  // namespace FB
