// The colour a link is drawn in on a window, and the contrast two colours have, as WCAG 2 measures
// it. Plain arithmetic on RGB values: no Windows types, so the choice is tested as a table.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vorel::traywin {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// Text smaller than 18 pt needs this much contrast with what it sits on to be read (WCAG 2, AA).
constexpr double kReadableContrast = 4.5;

// Windows' own link colour, the hot-track colour of its default scheme: 5.6:1 on white.
constexpr Rgb kWindowsLinkBlue{0, 102, 204};

inline double relativeLuminance(Rgb c) {
  auto channel = [](uint8_t v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

// From 1 (the same luminance) to 21 (black on white), whichever of the two is lighter.
inline double contrastRatio(Rgb a, Rgb b) {
  const double la = relativeLuminance(a), lb = relativeLuminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The system's link colour (its hot-track colour) when it can be read on the window's colour.
// A scheme may set it for something else: wine's light scheme has 224,224,224 there, a hover
// highlight, which is 1.32:1 on its white windows. Then Windows' own link blue, when that reads on
// the window's colour, and otherwise the window's text colour, which the scheme keeps readable.
inline Rgb linkColour(Rgb hotTrack, Rgb window, Rgb windowText) {
  if (contrastRatio(hotTrack, window) >= kReadableContrast) return hotTrack;
  if (contrastRatio(kWindowsLinkBlue, window) >= kReadableContrast) return kWindowsLinkBlue;
  return windowText;
}

}  // namespace vorel::traywin
