// The pairing window's geometry, worked out from the DPI and the message font's pixel size alone
// (measured from a 96-DPI design), and the choice of one image out of an ICO file; no window
// system calls here, so every rule can be checked against worked values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorel {

struct PairRect {
  int32_t X = 0, Y = 0, W = 0, H = 0;
  bool operator==(const PairRect&) const = default;
};

struct PairLayout {
  int DPI = 0;
  PairRect Client, Prompt, Edit, OK, Cancel, Note, GetApp;
  int32_t FontPx = 0;
  int32_t IconSmall = 0, IconBig = 0;
  bool operator==(const PairLayout&) const = default;
};

// A LOGFONT height as pixels: -h for a negative height, 0 for 0, (3h + 2) / 4 for a positive one.
int32_t fontPixels(int32_t logfontHeight);
// `measured` is the prompt's height as drawn, or 0 when it was not measured.
PairLayout layoutPair(int dpi, int32_t fontPx, int32_t measured);

// The window size for the layout's client area when the system cannot tell it.
struct PairSize {
  int32_t W = 0, H = 0;
  bool operator==(const PairSize&) const = default;
};
PairSize fallbackOuterSize(const PairLayout& layout);
// Horizontally centred, one third down the screen.
struct PairPoint {
  int32_t X = 0, Y = 0;
  bool operator==(const PairPoint&) const = default;
};
PairPoint centred(PairSize size, int32_t screenW, int32_t screenH);

// The image of an ICO file that suits `size`: the first with the smallest width at least `size`,
// else the first with the largest width. Offset and length into `ico`, or nothing for a damaged
// file.
struct IcoImage {
  size_t offset = 0, length = 0;
  bool operator==(const IcoImage&) const = default;
};
std::optional<IcoImage> icoEntry(std::string_view ico, int size);

}  // namespace vorel
