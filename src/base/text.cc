/*
 * Turns strings, durations and lists into short readable forms, and cuts text into trimmed or
 * split views. quote walks its input through decodeUtf8, which validates one sequence at a time,
 * and lets isPrintable decide between copying a code point and escaping it. The functions share no
 * mutable state. trimSpace, splitLines and splitFields return views into the caller's text, which
 * must outlive them.
 */
#include "base/text.h"

#include <cstdint>

namespace vorel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Needs i < s.size(), since the first byte is read before any length check. On failure *cp is left
// untouched.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  size_t n;
  uint32_t v, min;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    // `min` is the smallest value that needs this length, so C0 80, which decodes to 0, is refused
    // below as overlong.
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must precede the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

namespace {

// Code points shown escaped although valid: C1 controls, the line and paragraph separators,
// zero-width and bidirectional format characters, the byte-order mark and non-characters.
bool isPrintable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  // The range runs one past the C1 controls to take in U+00A0, a no-break space that would look
  // like a plain one.
  if (cp >= 0x80 && cp <= 0xA0) return false;
  if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) {
    return false;
  }
  // The mask catches the last two code points of every plane, such as U+1FFFF: 0x1FFFF & 0xFFFE is
  // 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;    // private use
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;  // tag characters
  return cp < 0xF0000;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = decodeUtf8(s, i, &cp);
    if (n == 0) {
      uint8_t c = static_cast<uint8_t>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      // Only one byte is skipped, so a valid sequence right after a bad byte is still decoded.
      i += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          out += "\\x";
          out += kHex[cp >> 4];
          out += kHex[cp & 15];
        } else {
          bool wide = cp > 0xFFFF;
          out += wide ? "\\U" : "\\u";
          for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Work in unsigned so that the most negative duration has a magnitude too.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  auto fraction = [](uint64_t v, int digits) {
    // v has `digits` decimal places; returns ".ddd" without trailing zeros, or "".
    std::string frac;
    bool any = false;
    // Digits come off the right; zeros are dropped until the first non-zero one, then kept. For
    // 1050 ns, v = 50 with 3 digits yields ".05".
    for (int k = 0; k < digits; ++k) {
      int digit = static_cast<int>(v % 10);
      v /= 10;
      if (digit != 0) any = true;
      if (any) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    }
    return any ? "." + frac : std::string();
  };
  if (u < 1000000000ULL) {
    // Under a second: the largest unit that keeps the integer part non-zero.
    const char* unit;
    int digits;
    if (u < 1000) {
      unit = "ns", digits = 0;
    } else if (u < 1000000) {
      unit = "µs", digits = 3;
    } else {
      unit = "ms", digits = 6;
    }
    uint64_t scale = 1;
    for (int k = 0; k < digits; ++k) scale *= 10;
    out = std::to_string(u / scale) + fraction(u % scale, digits) + unit;
  } else {
    uint64_t secs = u / 1000000000ULL;
    // 93603 s leaves 3 s and 1560 min, which is 26 h 0 min: "26h0m3s". Minutes stay once there are
    // hours, even at zero.
    std::string s = std::to_string(secs % 60) + fraction(u % 1000000000ULL, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      uint64_t hours = mins / 60;
      s = std::to_string(mins % 60) + "m" + s;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

std::string formatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes outside A-Z, including those of UTF-8 sequences, pass unchanged whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t end = s.find('\n');
    out.push_back(s.substr(0, end));
    // A final '\n' empties `s` here, so "one\n" gives one line and no empty one after it; a '\r'
    // stays in its line.
    s.remove_prefix(end == std::string_view::npos ? s.size() : end + 1);
  }
  return out;
}

std::vector<std::string_view> splitFields(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  std::vector<std::string_view> fields;
  size_t i = 0;
  while ((i = s.find_first_not_of(kSpace, i)) != std::string_view::npos) {
    size_t end = s.find_first_of(kSpace, i);
    if (end == std::string_view::npos) end = s.size();
    fields.push_back(s.substr(i, end - i));
    i = end;
  }
  return fields;
}

}  // namespace vorel
