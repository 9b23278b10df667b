/*
 * Reduces text to one byte per character, breaks it into lines and paints each set bit of a glyph
 * as a square of the foreground colour. The reduction happens once, in SetString, so layout can
 * treat a byte count as a column count. DrawInContext and SizeToFit both take their lines from
 * LayoutLines, so text is measured and drawn with the same breaks. The tree lock is recursive,
 * which lets SizeToFit hold it while calling methods that take it again.
 */
#include "platform/render/vl_text_layer.h"

#include <algorithm>
#include <cmath>

#include "platform/render/internal/bitmap_font.h"
#include "platform/render/vl_transaction.h"

namespace vl {

namespace {

// One character per code point: ASCII stays, anything else (and broken UTF-8) becomes '?'.
std::string ToGlyphText(const std::string& strText) {
  std::string strOut;
  for (size_t i = 0; i < strText.size();) {
    const auto byte = static_cast<unsigned char>(strText[i]);
    if (byte < 0x80) {
      // A tab becomes a blank so that wrapping can break there. "\r" and "\n" pass unchanged
      // because BreakLines needs them.
      strOut += byte == '\t' ? ' ' : static_cast<char>(byte);
      ++i;
      continue;
    }
    // The lead byte tells the sequence length; a stray continuation byte counts as 1. Only
    // continuation bytes really present are taken, so a broken sequence does not swallow what
    // follows: e2 82 41 becomes "?A".
    size_t nLength = (byte & 0xe0) == 0xc0 ? 2 : (byte & 0xf0) == 0xe0 ? 3 : (byte & 0xf8) == 0xf0 ? 4 : 1;
    size_t nTaken = 1;
    while (nTaken < nLength && i + nTaken < strText.size() &&
           (static_cast<unsigned char>(strText[i + nTaken]) & 0xc0) == 0x80)
      ++nTaken;
    strOut += '?';
    i += nTaken;
  }
  return strOut;
}

// Greedy line breaking at blanks; words longer than a line are cut. "\r\n", "\n" and "\r"
// end a paragraph.
std::vector<std::string> BreakLines(const std::string& strText, size_t nMaxChars, bool bWrap) {
  std::vector<std::string> lines;
  size_t nStart = 0;
  // "<=" gives the text after a final line break its own turn: "a\n" yields "a" and "", and an
  // empty text yields one empty line.
  while (nStart <= strText.size()) {
    size_t nEnd = std::min(strText.find_first_of("\r\n", nStart), strText.size());
    std::string strParagraph = strText.substr(nStart, nEnd - nStart);
    // Steps onto the "\n" so that the pair ends one paragraph, not two.
    if (nEnd + 1 < strText.size() && strText[nEnd] == '\r' && strText[nEnd + 1] == '\n') ++nEnd;
    if (!bWrap || nMaxChars == 0) {
      lines.push_back(strParagraph);
    } else {
      std::string strLine;
      size_t nPos = 0;
      while (nPos < strParagraph.size()) {
        const size_t nWordEnd = std::min(strParagraph.find(' ', nPos), strParagraph.size());
        std::string strWord = strParagraph.substr(nPos, nWordEnd - nPos);
        nPos = nWordEnd + 1;
        // Ends because nMaxChars is not 0 here. With 4 columns, "ab abcdefghij" gives "ab", "abcd"
        // and "efgh"; the rest, "ij", starts a line that later words may join.
        while (strWord.size() > nMaxChars) {
          if (!strLine.empty()) lines.push_back(strLine), strLine.clear();
          lines.push_back(strWord.substr(0, nMaxChars));
          strWord.erase(0, nMaxChars);
        }
        // Blanks in a row produce empty words. At the start of a line they vanish here; further on
        // each adds one blank, so "a  b" keeps both of its blanks if it fits.
        if (strLine.empty()) {
          strLine = strWord;
        } else if (strLine.size() + 1 + strWord.size() <= nMaxChars) {
          strLine += ' ' + strWord;
        } else {
          // The blanks where a line breaks are not drawn: they would pull a centred line
          // off centre.
          lines.push_back(strLine.substr(0, strLine.find_last_not_of(' ') + 1));
          strLine = strWord;
        }
      }
      lines.push_back(strLine);
    }
    nStart = nEnd + 1;
  }
  return lines;
}

// The blank-separated words of the text, in order.
std::vector<std::string> Words(const std::vector<std::string>& lines) {
  std::vector<std::string> words;
  for (const std::string& strLine : lines) {
    size_t nPos = 0;
    while (nPos < strLine.size()) {
      const size_t nEnd = std::min(strLine.find(' ', nPos), strLine.size());
      if (nEnd > nPos) words.push_back(strLine.substr(nPos, nEnd - nPos));
      nPos = nEnd + 1;
    }
  }
  return words;
}

}  // namespace

std::shared_ptr<CTextLayer> CTextLayer::Create() { return std::shared_ptr<CTextLayer>(new CTextLayer()); }

// Returns the reduced text, not what SetString was given: "é" reads back as "?".
std::string CTextLayer::GetString() const {
  TreeLock lock(CTransaction::TreeMutex());
  return m_strText;
}

void CTextLayer::SetString(const std::string& strText) {
  TreeLock lock(CTransaction::TreeMutex());
  m_strText = ToGlyphText(strText);
  SetNeedsDisplay();
}

TextAlignment CTextLayer::GetAlignment() const {
  TreeLock lock(CTransaction::TreeMutex());
  return m_eAlignment;
}

void CTextLayer::SetAlignment(TextAlignment eAlignment) {
  TreeLock lock(CTransaction::TreeMutex());
  m_eAlignment = eAlignment;
  SetNeedsDisplay();
}

bool CTextLayer::IsWrapped() const {
  TreeLock lock(CTransaction::TreeMutex());
  return m_bWrapped;
}

void CTextLayer::SetWrapped(bool bWrapped) {
  TreeLock lock(CTransaction::TreeMutex());
  m_bWrapped = bWrapped;
  SetNeedsDisplay();
}

Color CTextLayer::GetForegroundColor() const {
  TreeLock lock(CTransaction::TreeMutex());
  return m_foregroundColor;
}

void CTextLayer::SetForegroundColor(const Color& color) {
  TreeLock lock(CTransaction::TreeMutex());
  m_foregroundColor = color;
  SetNeedsDisplay();
}

double CTextLayer::GetFontSize() const {
  TreeLock lock(CTransaction::TreeMutex());
  return m_fontSize;
}

void CTextLayer::SetFontSize(double fontSize) {
  TreeLock lock(CTransaction::TreeMutex());
  // The lower bound keeps the line height at one pixel or more, so DrawInContext moves down with
  // each line.
  m_fontSize = std::max(1.0, fontSize);
  SetNeedsDisplay();
}

// Rounds down to a whole scale so that each glyph dot is a square of whole pixels; sizes below the
// cell height still draw at scale 1.
int32_t CTextLayer::GlyphScale() const {
  return std::max<int32_t>(1, static_cast<int32_t>(m_fontSize / internal::kCellHeight));
}

std::vector<std::string> CTextLayer::LayoutLines() const {
  TreeLock lock(CTransaction::TreeMutex());
  const double cellWidth = internal::kCellWidth * GlyphScale();
  // At least one column, even in a layer narrower than a cell, because BreakLines takes 0 as "do
  // not wrap". With cells 12 pixels wide, a width of 50 holds 4 columns.
  const auto nMaxChars = static_cast<size_t>(std::max(1.0, std::floor(GetBounds().size.width / cellWidth)));
  return BreakLines(m_strText, nMaxChars, m_bWrapped);
}

void CTextLayer::SizeToFit(double dWidth, double dMaxHeight) {
  TreeLock lock(CTransaction::TreeMutex());
  m_bWrapped = true;
  // The words before any wrapping, for comparison with those of each trial layout.
  const std::vector<std::string> words = Words(BreakLines(m_strText, 0, false));
  // The default size, then one glyph scale smaller at a time, keeping its line spacing.
  const double dLinePerScale =
      kDefaultFontSize / std::max<int32_t>(1, static_cast<int32_t>(kDefaultFontSize) / internal::kCellHeight);
  m_fontSize = kDefaultFontSize;
  // The lines are laid out at the width; the height is set once they fit.
  SetBounds(RectF(0, 0, dWidth, m_fontSize));
  for (;;) {
    const std::vector<std::string> lines = LayoutLines();
    const double dHeight = static_cast<double>(lines.size()) * m_fontSize;
    const int32_t nScale = GlyphScale();
    // A cut word shows up as two, so the lists differ: at 4 columns "abcdef" becomes "abcd" and
    // "ef". Scale 1 is accepted whatever the outcome, which ends the loop.
    if (nScale <= 1 || (dHeight <= dMaxHeight && Words(lines) == words)) {
      SetBounds(RectF(0, 0, dWidth, dHeight));
      break;
    }
    // Each pass lowers the scale by one. If the cell were 8 high, the sizes tried would be 36, 27,
    // 18 and 9, at scales 4, 3, 2 and 1.
    m_fontSize = dLinePerScale * (nScale - 1);
  }
  SetNeedsDisplay();
}

void CTextLayer::DrawInContext(CDrawContext& context) const {
  if (m_foregroundColor.IsTransparent() || m_strText.empty()) return;
  const int32_t nScale = GlyphScale();
  const RectF bounds = GetBounds();
  const auto nLineHeight = static_cast<int32_t>(std::lround(m_fontSize));
  // The glyph sits in the middle of its line.
  const int32_t nTopInset = std::max(0, (nLineHeight - internal::kGlyphRows * nScale) / 2);
  int32_t y = static_cast<int32_t>(std::lround(bounds.origin.y));
  for (const std::string& strLine : LayoutLines()) {
    const int32_t nLineWidth = static_cast<int32_t>(strLine.size()) * internal::kCellWidth * nScale;
    // Negative when an unwrapped line is wider than the layer: centred text then sticks out on
    // both sides, right-aligned text on the left. The remaining alignments, kJustified included,
    // start at the left edge.
    const int32_t nSpare = static_cast<int32_t>(std::lround(bounds.size.width)) - nLineWidth;
    int32_t x = static_cast<int32_t>(std::lround(bounds.origin.x));
    if (m_eAlignment == TextAlignment::kCenter) x += nSpare / 2;
    if (m_eAlignment == TextAlignment::kRight) x += nSpare;
    for (char ch : strLine) {
      const uint8_t* pColumns = internal::GlyphColumns(static_cast<unsigned char>(ch));
      for (int col = 0; col < internal::kGlyphColumns; ++col) {
        for (int row = 0; row < internal::kGlyphRows; ++row) {
          // Each byte is one column of the glyph with its top row in bit 0: the value 5 sets rows
          // 0 and 2.
          if ((pColumns[col] >> row & 1) == 0) continue;
          const int32_t px = x + col * nScale;
          const int32_t py = y + nTopInset + row * nScale;
          context.FillRect(PixelRect{px, py, px + nScale, py + nScale}, m_foregroundColor);
        }
      }
      x += internal::kCellWidth * nScale;
    }
    y += nLineHeight;
    // A line that starts above the bottom edge is still drawn, even if only its upper part fits.
    if (y >= bounds.Bottom()) break;
  }
}

}  // namespace vl
