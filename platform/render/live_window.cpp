/*
 * Shows RGBA pictures in a fixed-size X11 window and collects the mouse and keyboard input made
 * there. Open connects to the display and builds the window, Show blends a picture over white and
 * sends it, and TakeEvents translates the waiting X events into the class's own. They share one
 * Impl, which owns the connection and what was made on it. Its closed flag is set by TakeEvents
 * and never cleared; from then on Show draws nothing and TakeEvents returns false.
 */
#include "platform/render/live_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>

namespace platform {

struct CLiveWindow::Impl {
  Display* pDisplay = nullptr;
  Window window = 0;
  GC gc = nullptr;
  Atom atomDelete = 0;
  int nWidth = 0;
  int nHeight = 0;
  bool bClosed = false;
  std::vector<uint32_t> vecPixels;  // the picture in the screen's order (0x00RRGGBB)

  // The graphics context and the window go before the connection they belong to. Open can give up
  // halfway, so what was not made yet is still null or zero and is skipped.
  ~Impl() {
    if (pDisplay == nullptr) return;
    if (gc != nullptr) XFreeGC(pDisplay, gc);
    if (window != 0) XDestroyWindow(pDisplay, window);
    XCloseDisplay(pDisplay);
  }
};

namespace {

// A window the person's window manager has destroyed already is closed, not a reason to end
// the program (the default handler's answer to any error).
int IgnoreError(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::unique_ptr<CLiveWindow> CLiveWindow::Open(const std::string& strTitle, int nWidth, int nHeight,
                                               std::string& strError) {
  if (nWidth <= 0 || nHeight <= 0 || nWidth > 16384 || nHeight > 16384) {
    strError = "the window's size is out of range";
    return nullptr;
  }
  auto pImpl = std::make_unique<Impl>();
  pImpl->pDisplay = XOpenDisplay(nullptr);
  if (pImpl->pDisplay == nullptr) {
    const char* szDisplay = std::getenv("DISPLAY");
    strError = szDisplay == nullptr || *szDisplay == '\0' ? "no screen: DISPLAY is not set"
                                                          : std::string("cannot open the screen ") + szDisplay;
    return nullptr;
  }
  // Xlib has one error handler for the whole process, so this also replaces the handler for any
  // other connection in it.
  XSetErrorHandler(&IgnoreError);
  Display* pDisplay = pImpl->pDisplay;
  const int nScreen = DefaultScreen(pDisplay);
  // Show hands over 32-bit pixels in the form 0x00RRGGBB, which other depths would not take.
  if (DefaultDepth(pDisplay, nScreen) != 24 && DefaultDepth(pDisplay, nScreen) != 32) {
    strError = "the screen does not show 24-bit colour";
    return nullptr;
  }
  pImpl->nWidth = nWidth;
  pImpl->nHeight = nHeight;
  pImpl->window = XCreateSimpleWindow(pDisplay, RootWindow(pDisplay, nScreen), 0, 0, static_cast<unsigned>(nWidth),
                                      static_cast<unsigned>(nHeight), 0, BlackPixel(pDisplay, nScreen),
                                      WhitePixel(pDisplay, nScreen));
  XStoreName(pDisplay, pImpl->window, strTitle.c_str());
  // A fixed size: the page's picture does not follow the window.
  XSizeHints* pHints = XAllocSizeHints();
  if (pHints != nullptr) {
    pHints->flags = PMinSize | PMaxSize;
    pHints->min_width = pHints->max_width = nWidth;
    pHints->min_height = pHints->max_height = nHeight;
    XSetWMNormalHints(pDisplay, pImpl->window, pHints);
    XFree(pHints);
  }
  XSelectInput(pDisplay, pImpl->window,
               ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                   StructureNotifyMask);
  // Registering this protocol makes a close request arrive as a ClientMessage that TakeEvents can
  // see; without it the window manager may simply cut the connection.
  pImpl->atomDelete = XInternAtom(pDisplay, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(pDisplay, pImpl->window, &pImpl->atomDelete, 1);
  pImpl->gc = XCreateGC(pDisplay, pImpl->window, 0, nullptr);
  XMapWindow(pDisplay, pImpl->window);
  XFlush(pDisplay);
  return std::unique_ptr<CLiveWindow>(new CLiveWindow(std::move(pImpl)));
}

CLiveWindow::CLiveWindow(std::unique_ptr<Impl> pImpl) : m_pImpl(std::move(pImpl)) {}

// Defaulted here because Impl must be a complete type where its owner deletes it.
CLiveWindow::~CLiveWindow() = default;

void CLiveWindow::Show(const uint8_t* pRGBA, int nWidth, int nHeight) {
  Impl& r = *m_pImpl;
  // The picture must have exactly the size given to Open, since the window never follows it; any
  // other is dropped without a report.
  if (r.bClosed || pRGBA == nullptr || nWidth != r.nWidth || nHeight != r.nHeight) return;
  const size_t nCount = static_cast<size_t>(nWidth) * static_cast<size_t>(nHeight);
  r.vecPixels.resize(nCount);
  for (size_t i = 0; i < nCount; ++i) {
    const uint8_t* p = pRGBA + i * 4;
    // Over white, as the page's own background.
    const uint32_t a = p[3];
    // Alpha weighs the colour against white (255), rounding down: c = 200 with a = 128 gives
    // (25600 + 32385) / 255 = 227. Alpha 0 gives 255 and alpha 255 gives c unchanged, so the
    // result stays within its 8 bits.
    auto over = [a](uint32_t c) { return (c * a + 255 * (255 - a)) / 255; };
    r.vecPixels[i] = (over(p[0]) << 16) | (over(p[1]) << 8) | over(p[2]);
  }
  const int nScreen = DefaultScreen(r.pDisplay);
  XImage* pImage = XCreateImage(r.pDisplay, DefaultVisual(r.pDisplay, nScreen),
                                static_cast<unsigned>(DefaultDepth(r.pDisplay, nScreen)), ZPixmap, 0,
                                reinterpret_cast<char*>(r.vecPixels.data()), static_cast<unsigned>(nWidth),
                                static_cast<unsigned>(nHeight), 32, nWidth * 4);
  if (pImage == nullptr) return;
  XPutImage(r.pDisplay, r.window, r.gc, pImage, 0, 0, 0, 0, static_cast<unsigned>(nWidth),
            static_cast<unsigned>(nHeight));
  // XDestroyImage frees whatever data points to, and that memory belongs to vecPixels.
  pImage->data = nullptr;  // the pixels stay ours
  XDestroyImage(pImage);
  XFlush(r.pDisplay);
}

bool CLiveWindow::TakeEvents(std::vector<Event>& rEvents) {
  Impl& r = *m_pImpl;
  // XNextEvent blocks on an empty queue, so XPending is asked first and the call returns once
  // nothing is waiting. Events queued behind a close are left unread.
  while (!r.bClosed && XPending(r.pDisplay) > 0) {
    XEvent xEvent;
    XNextEvent(r.pDisplay, &xEvent);
    Event event;
    switch (xEvent.type) {
      case ButtonPress:
      case ButtonRelease: {
        const unsigned int uButton = xEvent.xbutton.button;
        event.nX = xEvent.xbutton.x;
        event.nY = xEvent.xbutton.y;
        if (uButton == Button4 || uButton == Button5) {
          // X reports a wheel notch as a press and a release of button 4 or 5; counting both would
          // scroll twice.
          if (xEvent.type == ButtonRelease) continue;
          event.eKind = Event::Kind::kScroll;
          event.nButton = uButton == Button4 ? 1 : -1;
        } else {
          event.eKind = xEvent.type == ButtonPress ? Event::Kind::kMouseDown : Event::Kind::kMouseUp;
          // X numbers the left, middle and right buttons 1, 2 and 3; here they become 0, 2 and 1.
          event.nButton = uButton == Button3 ? 1 : uButton == Button2 ? 2 : 0;
        }
        rEvents.push_back(event);
        break;
      }
      case MotionNotify:
        event.eKind = Event::Kind::kMouseMove;
        event.nX = xEvent.xmotion.x;
        event.nY = xEvent.xmotion.y;
        rEvents.push_back(event);
        break;
      case KeyPress:
      case KeyRelease: {
        char aText[8] = {};
        KeySym keySym = 0;
        const int nChars = XLookupString(&xEvent.xkey, aText, sizeof(aText), &keySym, nullptr);
        event.eKind = xEvent.type == KeyPress ? Event::Kind::kKeyDown : Event::Kind::kKeyUp;
        event.uKeyCode = xEvent.xkey.keycode;
        // Keys that give no text, such as the arrows, have character 0 and are told apart by their
        // key code.
        event.uCharacter = nChars == 1 ? static_cast<unsigned char>(aText[0]) : 0;
        rEvents.push_back(event);
        break;
      }
      case ClientMessage:
        // A close request only sets the flag; the window itself stays until the CLiveWindow is
        // destroyed.
        if (static_cast<Atom>(xEvent.xclient.data.l[0]) == r.atomDelete) r.bClosed = true;
        break;
      case DestroyNotify:
        r.bClosed = true;
        break;
      default:
        break;
    }
  }
  // Events read before the close are already in rEvents, so they are valid even when this is
  // false.
  return !r.bClosed;
}

}  // namespace platform
