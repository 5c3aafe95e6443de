#include "tray/pair_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorel {
namespace {

TEST(PairLayout, TheWorkedValues) {
  struct Case {
    int dpi, fontPx;
    PairRect client, prompt, edit, ok, cancel, note, getApp;
    int32_t iconSmall, iconBig;
  } cases[] = {
      {96,
       12,
       {0, 0, 378, 182},
       {18, 16, 342, 48},
       {18, 72, 200, 26},
       {232, 72, 60, 26},
       {298, 72, 62, 26},
       {18, 110, 342, 20},
       {18, 134, 342, 32},
       16,
       32},
      {120,
       15,
       {0, 0, 473, 228},
       {23, 20, 427, 60},
       {23, 90, 250, 33},
       {290, 90, 75, 33},
       {373, 90, 78, 33},
       {23, 138, 427, 25},
       {23, 168, 427, 40},
       20,
       40},
      {144,
       18,
       {0, 0, 567, 273},
       {27, 24, 513, 72},
       {27, 108, 300, 39},
       {348, 108, 90, 39},
       {447, 108, 93, 39},
       {27, 165, 513, 30},
       {27, 201, 513, 48},
       24,
       48},
      // A larger message font at 96 DPI: the 120-DPI window, with 96-DPI icons.
      {96,
       15,
       {0, 0, 473, 228},
       {23, 20, 427, 60},
       {23, 90, 250, 33},
       {290, 90, 75, 33},
       {373, 90, 78, 33},
       {23, 138, 427, 25},
       {23, 168, 427, 40},
       16,
       32},
      // Nothing known: 96 DPI and its 12-pixel font.
      {0,
       0,
       {0, 0, 378, 182},
       {18, 16, 342, 48},
       {18, 72, 200, 26},
       {232, 72, 60, 26},
       {298, 72, 62, 26},
       {18, 110, 342, 20},
       {18, 134, 342, 32},
       16,
       32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dpi) + " dpi, " + std::to_string(c.fontPx) + " px");
    const PairLayout l = layoutPair(c.dpi, c.fontPx, 0);
    EXPECT_EQ(l.Client, c.client);
    EXPECT_EQ(l.Prompt, c.prompt);
    EXPECT_EQ(l.Edit, c.edit);
    EXPECT_EQ(l.OK, c.ok);
    EXPECT_EQ(l.Cancel, c.cancel);
    EXPECT_EQ(l.Note, c.note);
    EXPECT_EQ(l.GetApp, c.getApp);
    EXPECT_EQ(l.IconSmall, c.iconSmall);
    EXPECT_EQ(l.IconBig, c.iconBig);
  }
}

TEST(PairLayout, AMeasuredPromptPushesTheRestDown) {
  const PairLayout l = layoutPair(96, 12, 70);
  EXPECT_EQ(l.Prompt, (PairRect{18, 16, 342, 70}));
  EXPECT_EQ(l.Edit.Y, 16 + 70 + 8);
  EXPECT_EQ(l.Client.H, 182 + 22);
}

TEST(PairLayout, FontPixelsOuterSizeAndCentring) {
  EXPECT_EQ(fontPixels(-15), 15);
  EXPECT_EQ(fontPixels(0), 0);
  EXPECT_EQ(fontPixels(16), 12);
  EXPECT_EQ(fallbackOuterSize(layoutPair(96, 12, 0)), (PairSize{394, 221}));
  EXPECT_EQ(fallbackOuterSize(layoutPair(144, 18, 0)), (PairSize{567 + 24, 273 + 59}));
  EXPECT_EQ(centred(PairSize{394, 221}, 1920, 1080), (PairPoint{763, 286}));
  EXPECT_EQ(centred(PairSize{800, 700}, 640, 480), (PairPoint{-80, -73}));  // truncated toward zero
}

// An ICO file with images of the given widths; each image is `width` bytes of filler.
std::string ico(const std::vector<int>& widths) {
  std::string out = {0, 0, 1, 0, static_cast<char>(widths.size()), 0};
  size_t offset = 6 + 16 * widths.size();
  std::string images;
  for (int w : widths) {
    std::string entry(16, '\0');
    entry[0] = static_cast<char>(w == 256 ? 0 : w);
    entry[8] = static_cast<char>(w);  // length (below 256 in these tests)
    entry[12] = static_cast<char>(offset & 0xFF);
    entry[13] = static_cast<char>(offset >> 8);
    out += entry;
    images += std::string(w, 'x');
    offset += w;
  }
  return out + images;
}

TEST(IcoEntry, PicksTheSmallestImageThatIsLargeEnough) {
  const std::string tray = ico({16, 20, 24, 32});
  const size_t first = 6 + 16 * 4;
  EXPECT_EQ(icoEntry(tray, 18), (IcoImage{first + 16, 20}));
  EXPECT_EQ(icoEntry(tray, 16), (IcoImage{first, 16}));
  EXPECT_EQ(icoEntry(tray, 40), (IcoImage{first + 16 + 20 + 24, 32}));
  EXPECT_EQ(icoEntry(ico({32, 16, 16}), 8), (IcoImage{6 + 48 + 32, 16}));  // the first of two equal widths

  std::string cut = tray.substr(0, tray.size() - 1);  // the last image runs past the end: skipped
  EXPECT_EQ(icoEntry(cut, 40), (IcoImage{first + 16 + 20, 24}));
  for (std::string bad :
       {std::string(), std::string("\0\0\2\0\1\0", 6), std::string("\0\0\1\0\0\0", 6), tray.substr(0, 20)}) {
    EXPECT_FALSE(icoEntry(bad, 16));
  }
}

}  // namespace
}  // namespace vorel
