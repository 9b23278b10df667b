// A window on the person's screen that shows pictures and reports their mouse and keys, so
// that a page can be watched and played outside a browser. One thread uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class CLiveWindow {
 public:
  struct Event {
    enum class Kind { kMouseDown, kMouseUp, kMouseMove, kScroll, kKeyDown, kKeyUp };
    Kind eKind = Kind::kMouseMove;
    int nX = 0;  // the pointer's place in the window, for mouse events
    int nY = 0;
    int nButton = 0;              // 0 left, 1 right, 2 middle; for a scroll +1 up, -1 down
    unsigned int uKeyCode = 0;    // the system's code of the key
    unsigned int uCharacter = 0;  // the character it types, 0 for none
  };

  // The window, shown; null with the reason when there is no screen to show it on.
  static std::unique_ptr<CLiveWindow> Open(const std::string& strTitle, int nWidth, int nHeight, std::string& strError);
  ~CLiveWindow();
  CLiveWindow(const CLiveWindow&) = delete;
  CLiveWindow& operator=(const CLiveWindow&) = delete;

  // Shows a picture of the window's size: RGBA, top row first, nWidth * 4 bytes a row.
  void Show(const uint8_t* pRGBA, int nWidth, int nHeight);
  // Adds the input that arrived since the last call; false once the person closed the window.
  bool TakeEvents(std::vector<Event>& rEvents);

 private:
  struct Impl;
  explicit CLiveWindow(std::unique_ptr<Impl> pImpl);
  std::unique_ptr<Impl> m_pImpl;
};

}  // namespace platform
