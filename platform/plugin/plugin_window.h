// FB::PluginWindow: the area of the page a page object draws into, with its size and its
// drawing model. With a layer drawing model the page object hands the window a layer and
// asks for a redraw; the host composes the layer into the page.
//
// Owned by the host; used on the browser's main thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/plugin/plugin_event_source.h"

namespace FB {

enum DrawingModel {
  DrawingModelCoreGraphics,
  DrawingModelCoreAnimation,
  DrawingModelInvalidatingCoreAnimation,
};

// Something a window can show: the host asks it to draw into a 32-bit pixel buffer whose
// pixels hold blue, green, red and alpha bytes in that order in memory (straight alpha; the
// desktop's own 32-bit pixel on a little-endian machine, and the game surfaces' order),
// top row first, rows nStridePixels apart. Draw writes every pixel of the nWidth x nHeight
// area (transparent where the layer shows nothing), so the host need not clear the buffer
// first; with bHoldsLastDraw (the host's own backing store, still holding what the layer's
// previous Draw wrote, at the same size) only what changed since is drawn again. Draw may be
// called on the host's main thread while other threads change the layer.
class PluginLayer {
 public:
  virtual ~PluginLayer() = default;
  virtual void Draw(uint32_t* puPixels, int nWidth, int nHeight, int nStridePixels, bool bHoldsLastDraw) = 0;
  // The layer tree as one JSON object text (what each layer is, where, what it shows), for
  // hosts and tests that inspect a page without looking at pixels.
  virtual std::string Describe() const { return "{}"; }
};
using PluginLayerPtr = std::shared_ptr<PluginLayer>;

class PluginWindow : public PluginEventSource {
 public:
  PluginWindow(int nWidth, int nHeight) : m_nWidth(nWidth), m_nHeight(nHeight) {}
  SourceKind GetSourceKind() const override { return SourceKind::kWindow; }

  int getWindowWidth() const { return m_nWidth; }
  int getWindowHeight() const { return m_nHeight; }
  void setWindowSize(int nWidth, int nHeight) {
    m_nWidth = nWidth;
    m_nHeight = nHeight;
  }

  DrawingModel getDrawingModel() const { return m_eDrawingModel; }
  void setDrawingModel(DrawingModel eModel) { m_eDrawingModel = eModel; }
  const PluginLayerPtr& getLayer() const { return m_spLayer; }
  void setLayer(PluginLayerPtr spLayer) { m_spLayer = std::move(spLayer); }

  // Asks the host to redraw the window; counted until the host draws. Any thread may ask.
  void InvalidateWindow() { ++m_nInvalidations; }
  int takeInvalidations() { return m_nInvalidations.exchange(0); }

 private:
  int m_nWidth;
  int m_nHeight;
  DrawingModel m_eDrawingModel = DrawingModelCoreGraphics;
  PluginLayerPtr m_spLayer;
  std::atomic<int> m_nInvalidations{0};
};

}  // namespace FB
