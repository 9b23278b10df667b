/*
 * Holds a page's layer tree by its root, composites it into pixels the host provides and describes
 * it as nested JSON. The page layer and its compositor share the same root, so whatever is put
 * into the tree shows in later draws without being handed over again. Drawing is serialised by the
 * compositor's mutex, while describing holds the tree lock for the whole walk.
 */
#include "apps/plugin/page_layer.h"

#include <algorithm>

#include "common/json/json.h"
#include "platform/render/vl_surface_layer.h"
#include "platform/render/vl_text_layer.h"
#include "platform/render/vl_transaction.h"

namespace {

json::Value RectJSON(const vl::RectF& rect) {
  return json::Value::array({rect.origin.x, rect.origin.y, rect.size.width, rect.size.height});
}

// Red comes first here, unlike the BGRA order of the pixels Draw writes.
json::Value ColorJSON(const vl::Color& color) { return json::Value::array({color.r, color.g, color.b, color.a}); }

// The switch has no default, so a compiler can warn when a new alignment is left out; the last
// return covers values outside the enumeration.
const char* AlignmentName(vl::TextAlignment eAlignment) {
  switch (eAlignment) {
    case vl::TextAlignment::kNatural:
      return "natural";
    case vl::TextAlignment::kLeft:
      return "left";
    case vl::TextAlignment::kRight:
      return "right";
    case vl::TextAlignment::kCenter:
      return "center";
    case vl::TextAlignment::kJustified:
      return "justified";
  }
  return "natural";
}

// Walks the tree depth first, calling itself for each sublayer. The caller holds the tree lock
// across the whole walk, otherwise parents and children could come from different states. The
// layer must not be null, since its frame is read unchecked.
json::Value DescribeLayer(const std::shared_ptr<vl::CLayer>& spLayer) {
  json::Value layer = json::Value::object();
  layer["kind"] = "layer";
  if (auto spText = std::dynamic_pointer_cast<vl::CTextLayer>(spLayer)) {
    layer["kind"] = "text";
    layer["text"] = spText->GetString();
    layer["foreground"] = ColorJSON(spText->GetForegroundColor());
    layer["alignment"] = AlignmentName(spText->GetAlignment());
    layer["wrapped"] = spText->IsWrapped();
    layer["font_size"] = spText->GetFontSize();
    json::Value lines = json::Value::array();
    for (const std::string& strLine : spText->LayoutLines()) lines.push_back(strLine);
    layer["lines"] = std::move(lines);
  } else if (auto spSurface = std::dynamic_pointer_cast<vl::CSharedSurfaceLayer>(spLayer)) {
    layer["kind"] = "surface";
    layer["surface_id"] = spSurface->GetSurfaceId();
    layer["has_surface"] = spSurface->HasSurface();
    layer["surface_size"] = json::Value::array({spSurface->GetSurfaceWidth(), spSurface->GetSurfaceHeight()});
    layer["paint_count"] = spSurface->GetPaintCount();
  }
  layer["frame"] = RectJSON(spLayer->GetFrame());
  layer["background"] = ColorJSON(spLayer->GetBackgroundColor());
  json::Value sublayers = json::Value::array();
  // A layer without children still gets an empty "sublayers" array, so readers need not test for
  // the member.
  for (const std::shared_ptr<vl::CLayer>& spSublayer : spLayer->GetSublayers())
    sublayers.push_back(DescribeLayer(spSublayer));
  layer["sublayers"] = std::move(sublayers);
  return layer;
}

}  // namespace

// Negative sizes are raised to 0, so -5 by 100 gives a root of 0 by 100. The constructor is
// private, which is why new is used here and not make_shared.
std::shared_ptr<CPageLayer> CPageLayer::Create(int nWidth, int nHeight) {
  std::shared_ptr<vl::CLayer> spRoot = vl::CLayer::Create();
  if (!spRoot) return nullptr;
  spRoot->SetFrame(vl::RectF(0, 0, std::max(nWidth, 0), std::max(nHeight, 0)));
  return std::shared_ptr<CPageLayer>(new CPageLayer(std::move(spRoot)));
}

// Members are initialised in the order of their declaration, so m_spRoot copies the pointer before
// the compositor's initialiser moves it away. Declaring the compositor first would leave m_spRoot
// empty.
CPageLayer::CPageLayer(std::shared_ptr<vl::CLayer> spRoot) : m_spRoot(spRoot), m_objCompositor(std::move(spRoot)) {}

void CPageLayer::SetSize(int nWidth, int nHeight) {
  m_spRoot->SetFrame(vl::RectF(0, 0, std::max(nWidth, 0), std::max(nHeight, 0)));
}

// The stride counts pixels and is turned into bytes for the target: 640 becomes 2560. Unusable
// arguments, including a stride shorter than a row, leave the buffer untouched. Pass
// bHoldsLastDraw as true only while the buffer still holds the previous draw's result.
void CPageLayer::Draw(uint32_t* puPixels, int nWidth, int nHeight, int nStridePixels, bool bHoldsLastDraw) {
  if (puPixels == nullptr || nWidth <= 0 || nHeight <= 0 || nStridePixels < nWidth) return;
  std::lock_guard<std::mutex> lock(m_mutexCompositor);
  // Straight into the host's pixels: a frame of the game is read from its surface and
  // written once, in the surface's byte order, which is the host's.
  m_objCompositor.ComposeInto(vl::PixelTarget{reinterpret_cast<uint8_t*>(puPixels), nWidth, nHeight,
                                              static_cast<size_t>(nStridePixels) * 4, vl::PixelOrder::kBGRA, false},
                              bHoldsLastDraw);
}

std::string CPageLayer::Describe() const {
  // One consistent picture of the tree, also while the receive thread paints frames.
  vl::TreeLock lock(vl::CTransaction::TreeMutex());
  return DescribeLayer(m_spRoot).dump();
}
