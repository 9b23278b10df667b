// CPageLayer: the drawing layer a game page hands its window. It holds the root of the
// page's layer tree (the overlay and the frames of the game go inside it); the host draws
// it by compositing the tree, and can ask for the tree as JSON.
//
// Draw and Describe run on the host's main thread; the tree may change on other threads
// meanwhile (every layer call takes the tree lock).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/plugin/plugin_window.h"
#include "platform/render/vl_compositor.h"
#include "platform/render/vl_layer.h"

class CPageLayer : public FB::PluginLayer {
 public:
  static std::shared_ptr<CPageLayer> Create(int nWidth, int nHeight);

  const std::shared_ptr<vl::CLayer>& GetRoot() const { return m_spRoot; }
  // Gives the root the window's size (its sublayers follow their autoresizing masks).
  void SetSize(int nWidth, int nHeight);

  void Draw(uint32_t* puPixels, int nWidth, int nHeight, int nStridePixels, bool bHoldsLastDraw) override;
  // {"kind": "layer"|"text"|"surface", "frame": [x, y, w, h], "background": [r, g, b, a],
  //  text layers: "text", "foreground", "alignment", "wrapped", "font_size";
  //  surface layers: "surface_id", "has_surface", "surface_size": [w, h], "paint_count" (the
  //  frames the layer was handed);
  //  "sublayers": [...]}
  std::string Describe() const override;

 private:
  explicit CPageLayer(std::shared_ptr<vl::CLayer> spRoot);

  std::shared_ptr<vl::CLayer> m_spRoot;
  std::mutex m_mutexCompositor;
  vl::CCompositor m_objCompositor;  // guarded by m_mutexCompositor
};
