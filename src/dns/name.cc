/*
 * Reads DNS names from wire bytes and converts them to and from text. scanName() does the
 * checking: it follows compression pointers with every read bounded and reports where the name
 * ends or why it is bad. forEachLabel() then walks the same path without checks, so the functions
 * built on it need a position that scanName() has accepted in the same bytes. appendNameFromText()
 * goes the other way, from text to uncompressed wire form, and on failure cuts the output back to
 * its former length.
 */
#include "dns/name.h"

#include <algorithm>
#include <array>

namespace vorel::dns {

// Callers must test error before they use end. A name may pass through several pointers, forward
// or backward, but end refers to the place where it was first met.
NameScan scanName(std::span<const uint8_t> wire, size_t pos) {
  NameScan scan;
  size_t p = pos;
  bool jumped = false;
  int hops = 0;
  for (;;) {
    if (p >= wire.size()) {
      scan.error = "name runs past the end of the message";
      return scan;
    }
    uint8_t len = wire[p];
    if ((len & 0xC0) == 0xC0) {
      if (p + 1 >= wire.size()) {
        scan.error = "compression pointer runs past the end of the message";
        return scan;
      }
      // The low 6 bits and the next byte form a 14-bit offset from the message start: c0 0c gives
      // 12, c1 02 gives 256 + 2 = 258.
      size_t target = (size_t{len & 0x3Fu} << 8) | wire[p + 1];
      // Only the first pointer sets end, since the caller resumes right after it; the bytes
      // reached by the jump belong to another name.
      if (!jumped) scan.end = p + 2;
      jumped = true;
      // Pointers add nothing to wireLength, so two that point at each other would never reach the
      // length limit. The hop count ends such a walk.
      if (++hops > kMaxPointerHops) {
        scan.error = "compression pointer loop";
        return scan;
      }
      if (target >= wire.size()) {
        scan.error = "compression pointer past the end of the message";
        return scan;
      }
      p = target;
      continue;
    }
    // Top bits 01 and 10 are refused, so from here on len is at most 63.
    if ((len & 0xC0) != 0) {
      scan.error = "unsupported label type";
      return scan;
    }
    // Counts the uncompressed length across jumps; the fixed buffers further down rely on this
    // limit.
    scan.wireLength += size_t{len} + 1;
    if (scan.wireLength > kMaxNameWireLength) {
      scan.error = "name longer than 255 octets";
      return scan;
    }
    if (len == 0) {
      if (!jumped) scan.end = p + 1;
      return scan;
    }
    // A label may end exactly at the end of the buffer; the next round then reports the missing
    // root.
    if (p + 1 + len > wire.size()) {
      scan.error = "label runs past the end of the message";
      return scan;
    }
    p += 1 + size_t{len};
  }
}

namespace {

// Calls fn(label) for each label of a valid name, root excluded.
template <typename Fn>
void forEachLabel(std::span<const uint8_t> wire, size_t p, Fn&& fn) {
  for (;;) {
    uint8_t len = wire[p];
    if ((len & 0xC0) == 0xC0) {
      p = (size_t{len & 0x3Fu} << 8) | wire[p + 1];
      continue;
    }
    if (len == 0) return;
    // The label is a view into wire, so fn must copy whatever it wants to keep.
    fn(wire.subspan(p + 1, len));
    p += 1 + size_t{len};
  }
}

// Changes ASCII letters only, whatever the locale; bytes from 0x80 up stay as they are.
uint8_t lowerByte(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

// How a byte is written in the text form: as itself, after a backslash, or as \DDD (the space
// too, like every byte outside printable ASCII).
enum class Spelling : uint8_t { kPlain, kEscaped, kDecimal };

constexpr std::array<Spelling, 256> kSpelling = [] {
  std::array<Spelling, 256> t{};
  for (size_t c = 0; c < t.size(); ++c) t[c] = c < 0x21 || c > 0x7E ? Spelling::kDecimal : Spelling::kPlain;
  // Must run after the loop above, which has marked these characters as plain.
  for (char c : {'.', '\\', '"', '(', ')', ';', '@', '$'}) t[static_cast<uint8_t>(c)] = Spelling::kEscaped;
  return t;
}();

}  // namespace

// Writes the name without pointers and keeps its case. `wire` must not view `out`, which may
// reallocate as it grows.
void appendNameWire(std::span<const uint8_t> wire, size_t pos, std::vector<uint8_t>& out) {
  forEachLabel(wire, pos, [&](std::span<const uint8_t> label) {
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  });
  out.push_back(0);
}

void appendNameText(std::span<const uint8_t> wire, size_t pos, std::string& out, bool lowerCase) {
  // Written into a stack buffer and appended once: this runs for every query, and appending byte
  // by byte to the string costs more than scanning the name.
  char buf[4 * kMaxNameWireLength + 1];  // every byte as \DDD at worst
  char* o = buf;
  forEachLabel(wire, pos, [&](std::span<const uint8_t> label) {
    for (uint8_t c : label) {
      if (lowerCase) c = lowerByte(c);
      switch (kSpelling[c]) {
        case Spelling::kPlain:
          *o++ = static_cast<char>(c);
          break;
        case Spelling::kEscaped:
          *o++ = '\\';
          *o++ = static_cast<char>(c);
          break;
        // Three digits with leading zeros: 127 gives 1, 2, 7 and byte 1 gives \001.
        case Spelling::kDecimal:
          *o++ = '\\';
          *o++ = static_cast<char>('0' + c / 100);
          *o++ = static_cast<char>('0' + c / 10 % 10);
          *o++ = static_cast<char>('0' + c % 10);
          break;
      }
    }
    *o++ = '.';
  });
  // The root has no labels, so nothing was written and the dot is added here.
  if (o == buf) *o++ = '.';
  out.append(buf, static_cast<size_t>(o - buf));
}

bool sameNameIgnoringCase(std::span<const uint8_t> a, size_t posA, std::span<const uint8_t> b,
                          size_t posB) {
  // Compare the decompressed label streams; both are at most 255 octets.
  uint8_t bufA[kMaxNameWireLength], bufB[kMaxNameWireLength];
  size_t lenA = 0, lenB = 0;
  auto collect = [](std::span<const uint8_t> wire, size_t pos, uint8_t* buf, size_t& n) {
    forEachLabel(wire, pos, [&](std::span<const uint8_t> label) {
      // Keeping the length bytes tells the single label "a.b" from the two labels "a" and "b".
      buf[n++] = static_cast<uint8_t>(label.size());
      for (uint8_t c : label) buf[n++] = lowerByte(c);
    });
  };
  collect(a, posA, bufA, lenA);
  collect(b, posB, bufB, lenB);
  return lenA == lenB && std::equal(bufA, bufA + lenA, bufB);
}

// The final dot is optional: "example.com" and "example.com." give the same bytes.
Error appendNameFromText(std::string_view text, std::vector<uint8_t>& out) {
  if (text.empty()) return makeError("empty domain name");
  if (text == ".") {
    out.push_back(0);
    return Error();
  }
  size_t start = out.size();
  size_t total = 1;  // the root label
  std::vector<uint8_t> label;
  // Ends the current label. The checks come before the writes, so a refused label adds nothing;
  // the caller removes the labels written earlier.
  auto flush = [&]() -> Error {
    if (label.empty()) return errorf("empty label in domain name {}", text);
    if (label.size() > kMaxLabelLength) return errorf("label longer than 63 octets in {}", text);
    total += label.size() + 1;
    if (total > kMaxNameWireLength) return errorf("domain name longer than 255 octets: {}", text);
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    label.clear();
    return Error();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      if (Error err = flush()) {
        out.resize(start);
        return err;
      }
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) {
        out.resize(start);
        return errorf("bad escape at the end of domain name {}", text);
      }
      char n = text[i + 1];
      if (n >= '0' && n <= '9') {
        // All three digits must be present: "\032" gives 0 * 100 + 3 * 10 + 2 = 32, and "\999"
        // fails the range test below.
        if (i + 3 >= text.size() || !(text[i + 2] >= '0' && text[i + 2] <= '9') ||
            !(text[i + 3] >= '0' && text[i + 3] <= '9')) {
          out.resize(start);
          return errorf("bad \\DDD escape in domain name {}", text);
        }
        int v = (n - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
        if (v > 255) {
          out.resize(start);
          return errorf("bad \\DDD escape in domain name {}", text);
        }
        label.push_back(static_cast<uint8_t>(v));
        // Moves to the last digit; the loop's ++i then steps past it.
        i += 3;
      } else {
        // Any other escaped character is taken literally, so "\." puts a dot in the label without
        // ending it.
        label.push_back(static_cast<uint8_t>(n));
        i += 1;
      }
      continue;
    }
    label.push_back(static_cast<uint8_t>(c));
  }
  // Flushes a last label that has no dot after it. After a trailing dot the label is empty, and
  // flushing it would be an error.
  if (!label.empty()) {
    if (Error err = flush()) {
      out.resize(start);
      return err;
    }
  }
  out.push_back(0);
  return Error();
}

}  // namespace vorel::dns
