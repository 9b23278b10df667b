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

json::Value ColorJSON(const vl::Color& color) { return json::Value::array({color.r, color.g, color.b, color.a}); }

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
  for (const std::shared_ptr<vl::CLayer>& spSublayer : spLayer->GetSublayers())
    sublayers.push_back(DescribeLayer(spSublayer));
  layer["sublayers"] = std::move(sublayers);
  return layer;
}

uint8_t Blend(uint8_t uSource, uint8_t uDest, uint32_t uAlpha) {
  return static_cast<uint8_t>((uSource * uAlpha + uDest * (255 - uAlpha) + 127) / 255);
}

}  // namespace

std::shared_ptr<CPageLayer> CPageLayer::Create(int nWidth, int nHeight) {
  std::shared_ptr<vl::CLayer> spRoot = vl::CLayer::Create();
  if (!spRoot) return nullptr;
  spRoot->SetFrame(vl::RectF(0, 0, std::max(nWidth, 0), std::max(nHeight, 0)));
  return std::shared_ptr<CPageLayer>(new CPageLayer(std::move(spRoot)));
}

CPageLayer::CPageLayer(std::shared_ptr<vl::CLayer> spRoot) : m_spRoot(spRoot), m_objCompositor(std::move(spRoot)) {}

void CPageLayer::SetSize(int nWidth, int nHeight) {
  m_spRoot->SetFrame(vl::RectF(0, 0, std::max(nWidth, 0), std::max(nHeight, 0)));
}

void CPageLayer::Draw(uint32_t* puPixels, int nWidth, int nHeight, int nStridePixels) {
  if (puPixels == nullptr || nWidth <= 0 || nHeight <= 0 || nStridePixels < nWidth) return;
  std::lock_guard<std::mutex> lock(m_mutexCompositor);
  bool bChanged = false;
  const vl::CImage& image = m_objCompositor.Compose(bChanged);
  const int nRows = std::min(nHeight, image.nHeight);
  const int nColumns = std::min(nWidth, image.nWidth);
  for (int y = 0; y < nRows; ++y) {
    auto* pDest = reinterpret_cast<uint8_t*>(puPixels + static_cast<size_t>(y) * static_cast<size_t>(nStridePixels));
    for (int x = 0; x < nColumns; ++x) {
      const uint8_t* pSource = image.Pixel(x, y);
      uint8_t* pOut = pDest + static_cast<size_t>(x) * 4;
      const uint32_t uAlpha = pSource[3];
      if (uAlpha == 0) continue;
      if (uAlpha == 255) {
        std::copy(pSource, pSource + 4, pOut);
        continue;
      }
      for (int c = 0; c < 3; ++c) pOut[c] = Blend(pSource[c], pOut[c], uAlpha);
      pOut[3] = static_cast<uint8_t>(uAlpha + pOut[3] * (255 - uAlpha) / 255);
    }
  }
}

std::string CPageLayer::Describe() const {
  // One consistent picture of the tree, also while the receive thread paints frames.
  vl::TreeLock lock(vl::CTransaction::TreeMutex());
  return DescribeLayer(m_spRoot).dump();
}
