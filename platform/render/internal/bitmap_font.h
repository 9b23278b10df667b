// The layer kit's built-in font: 5 x 7 pixel glyphs for printable ASCII, drawn in a cell
// of 6 x 8 and scaled by whole pixels. Anything else is drawn as '?'.
#pragma once

#include <cstdint>

namespace vl::internal {

inline constexpr int kGlyphColumns = 5;
inline constexpr int kGlyphRows = 7;
inline constexpr int kCellWidth = 6;
inline constexpr int kCellHeight = 8;

// The glyph's five columns, left to right; bit 0 of each is the top row.
const uint8_t* GlyphColumns(char32_t ch);

}  // namespace vl::internal
