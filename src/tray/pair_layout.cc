#include "tray/pair_layout.h"

#include <algorithm>

namespace vorel {

int32_t fontPixels(int32_t h) {
  if (h < 0) return -h;
  if (h == 0) return 0;
  return (3 * h + 2) / 4;
}

PairLayout layoutPair(int dpi, int32_t fontPx, int32_t measured) {
  if (dpi < 1) dpi = 96;
  if (fontPx < 1) fontPx = (dpi * 12 + 48) / 96;
  // A message font larger than 12 pixels at 96 DPI enlarges the whole window.
  const int32_t scale = std::max<int32_t>(dpi, 8 * fontPx);
  auto S = [scale](int32_t n) { return (scale * n + 48) / 96; };
  const int32_t line = (4 * fontPx + 2) / 3;
  if (measured < 1) measured = 3 * line;
  const int32_t margin = S(18), width = S(378), inner = width - 2 * margin;

  PairLayout l;
  l.DPI = dpi;
  l.FontPx = fontPx;
  l.Prompt = {margin, S(16), inner, measured};
  const int32_t row = l.Prompt.Y + l.Prompt.H + S(8);
  const int32_t rowH = std::max(S(26), line + S(8));
  l.Edit = {margin, row, S(200), rowH};
  l.OK = {S(232), row, S(60), rowH};
  l.Cancel = {S(298), row, S(62), rowH};
  const int32_t noteY = row + rowH + S(12);
  const int32_t noteH = std::max(S(20), line);
  l.Note = {margin, noteY, inner, noteH};
  const int32_t getY = noteY + noteH + S(4);
  l.GetApp = {margin, getY, inner, 2 * line};
  l.Client = {0, 0, width, getY + 2 * line + S(16)};
  // Icons follow the DPI only, not the font.
  l.IconSmall = (dpi * 16 + 48) / 96;
  l.IconBig = (dpi * 32 + 48) / 96;
  return l;
}

PairSize fallbackOuterSize(const PairLayout& layout) {
  auto D = [&](int32_t n) { return layout.DPI > 0 ? (layout.DPI * n + 48) / 96 : n; };
  return PairSize{layout.Client.W + D(16), layout.Client.H + D(39)};
}

PairPoint centred(PairSize size, int32_t screenW, int32_t screenH) {
  return PairPoint{(screenW - size.W) / 2, (screenH - size.H) / 3};
}

namespace {
uint32_t le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
}  // namespace

std::optional<IcoImage> icoEntry(std::string_view ico, int size) {
  if (ico.size() < 6) return std::nullopt;
  const auto u16 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(ico[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(ico[at + 1])) << 8;
  };
  const size_t n = u16(4);
  if (u16(0) != 0 || u16(2) != 1 || n == 0 || ico.size() < 6 + 16 * n) return std::nullopt;
  std::optional<IcoImage> fit, largest;
  int fitWidth = 0, largestWidth = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t at = 6 + 16 * i;
    const int width = static_cast<unsigned char>(ico[at]) == 0 ? 256 : static_cast<unsigned char>(ico[at]);
    const size_t length = le32(ico, at + 8), offset = le32(ico, at + 12);
    if (length == 0 || offset < 6 + 16 * n || offset > ico.size() || length > ico.size() - offset) continue;
    const IcoImage image{offset, length};
    if (width >= size && (!fit || width < fitWidth)) fit = image, fitWidth = width;
    if (!largest || width > largestWidth) largest = image, largestWidth = width;
  }
  return fit ? fit : largest;
}

}  // namespace vorel
