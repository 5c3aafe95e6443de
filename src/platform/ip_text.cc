#include "platform/ip_text.h"

#include <cstdint>
#include <fmt/format.h>

namespace vorel {
namespace {

std::optional<std::array<unsigned char, 4>> parseV4(std::string_view text) {
  std::array<unsigned char, 4> out{};
  size_t part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out[part++] = static_cast<unsigned char>(value);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<unsigned char, 16>> parseV6(std::string_view text) {
  uint16_t groups[8] = {};
  int count = 0;
  int gap = -1;  // index where "::" stands
  size_t i = 0;
  if (text.substr(0, 2) == "::") {
    gap = 0;
    i = 2;
  } else if (!text.empty() && text[0] == ':') {
    return std::nullopt;
  }
  while (i < text.size()) {
    if (count == 8) return std::nullopt;
    // A dotted quad may end the address, standing for the last two groups.
    size_t end = text.find(':', i);
    std::string_view piece = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (piece.find('.') != std::string_view::npos) {
      if (end != std::string_view::npos || count > 6) return std::nullopt;
      auto v4 = parseV4(piece);
      if (!v4) return std::nullopt;
      groups[count++] = static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      groups[count++] = static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      i = text.size();
      break;
    }
    if (piece.empty() || piece.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
      int h = hexValue(c);
      if (h < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(h);
    }
    groups[count++] = static_cast<uint16_t>(value);
    i += piece.size();
    if (i == text.size()) break;
    ++i;  // the ':'
    if (i < text.size() && text[i] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = count;
      ++i;
    } else if (i == text.size()) {
      return std::nullopt;  // a single trailing ':'
    }
  }
  if (gap < 0 && count != 8) return std::nullopt;
  if (gap >= 0 && count > 7) return std::nullopt;
  std::array<unsigned char, 16> out{};
  int tail = gap < 0 ? 0 : count - gap;
  for (int g = 0; g < count; ++g) {
    int at = (gap >= 0 && g >= gap) ? 8 - tail + (g - gap) : g;
    out[at * 2] = static_cast<unsigned char>(groups[g] >> 8);
    out[at * 2 + 1] = static_cast<unsigned char>(groups[g] & 0xff);
  }
  return out;
}

}  // namespace

bool IpAddress::isV4Mapped() const {
  if (v4) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

bool IpAddress::isLoopback() const {
  if (v4) return bytes[0] == 127;
  if (isV4Mapped()) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::optional<IpAddress> parseIp(std::string_view text) {
  IpAddress a;
  if (text.find(':') == std::string_view::npos) {
    auto v4 = parseV4(text);
    if (!v4) return std::nullopt;
    a.v4 = true;
    std::copy(v4->begin(), v4->end(), a.bytes.begin());
    return a;
  }
  auto v6 = parseV6(text);
  if (!v6) return std::nullopt;
  a.bytes = *v6;
  return a;
}

IpAddress ipv4FromBytes(const unsigned char* b) {
  IpAddress a;
  a.v4 = true;
  std::copy(b, b + 4, a.bytes.begin());
  return a;
}

IpAddress ipv6FromBytes(const unsigned char* b) {
  IpAddress a;
  std::copy(b, b + 16, a.bytes.begin());
  return a;
}

std::string formatIp(const IpAddress& a) {
  if (a.v4) return fmt::format("{}.{}.{}.{}", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = static_cast<unsigned>(a.bytes[g * 2] << 8 | a.bytes[g * 2 + 1]);
  int bestStart = -1, bestLen = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    if (g - start > bestLen) {
      bestStart = start;
      bestLen = g - start;
    }
  }
  if (bestLen < 2) bestStart = -1;
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      out += "::";
      g += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[g]);
  }
  return out;
}

}  // namespace vorel
