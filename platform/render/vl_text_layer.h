// A layer that shows text in the kit's built-in bitmap font (ASCII; other characters show
// as '?'), in one colour over the layer's background. Lines are one font size high; with
// wrapping on, text breaks at blanks (and inside words longer than a line) to fit the
// width. Text beyond the bounds is clipped; SizeToFit picks a font size at which it is not.
// Thread-safe like every layer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/render/vl_layer.h"

namespace vl {

enum class TextAlignment { kNatural, kLeft, kRight, kCenter, kJustified };

class CTextLayer : public CLayer {
 public:
  static constexpr double kDefaultFontSize = 36;

  static std::shared_ptr<CTextLayer> Create();

  std::string GetString() const;
  // UTF-8 text.
  void SetString(const std::string& strText);
  TextAlignment GetAlignment() const;
  void SetAlignment(TextAlignment eAlignment);
  bool IsWrapped() const;
  void SetWrapped(bool bWrapped);
  Color GetForegroundColor() const;
  void SetForegroundColor(const Color& color);
  double GetFontSize() const;
  void SetFontSize(double fontSize);

  // The lines the text is laid out in at the current width. A line break is "\n", "\r\n"
  // or "\r".
  std::vector<std::string> LayoutLines() const;
  // Wraps the text within dWidth at the largest font size, from the kit's default down to
  // the glyphs' own size, at which no word is cut and the lines fit dMaxHeight (at the
  // smallest size they may not), and makes the bounds dWidth wide and exactly as tall as
  // the lines. Turns wrapping on.
  void SizeToFit(double dWidth, double dMaxHeight);

 protected:
  CTextLayer() = default;
  void DrawInContext(CDrawContext& context) const override;

 private:
  int32_t GlyphScale() const;

  std::string m_strText;  // as ASCII, other characters already '?'
  TextAlignment m_eAlignment = TextAlignment::kNatural;
  bool m_bWrapped = false;
  Color m_foregroundColor = kWhite;
  double m_fontSize = kDefaultFontSize;
};

}  // namespace vl
