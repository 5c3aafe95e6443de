// Constants of the DNS wire format (RFC 1035 and successors) and big-endian helpers.
// This library does no I/O: it reads and writes byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorel::dns {

inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMaxMessageSize = 65535;
inline constexpr size_t kMaxNameWireLength = 255;  // octets, including the root label
inline constexpr size_t kMaxLabelLength = 63;

namespace type {
inline constexpr uint16_t kA = 1;
inline constexpr uint16_t kNS = 2;
inline constexpr uint16_t kMD = 3;
inline constexpr uint16_t kMF = 4;
inline constexpr uint16_t kCNAME = 5;
inline constexpr uint16_t kSOA = 6;
inline constexpr uint16_t kMB = 7;
inline constexpr uint16_t kMG = 8;
inline constexpr uint16_t kMR = 9;
inline constexpr uint16_t kPTR = 12;
inline constexpr uint16_t kMINFO = 14;
inline constexpr uint16_t kMX = 15;
inline constexpr uint16_t kTXT = 16;
inline constexpr uint16_t kRP = 17;
inline constexpr uint16_t kAFSDB = 18;
inline constexpr uint16_t kRT = 21;
inline constexpr uint16_t kSIG = 24;
inline constexpr uint16_t kPX = 26;
inline constexpr uint16_t kAAAA = 28;
inline constexpr uint16_t kNXT = 30;
inline constexpr uint16_t kSRV = 33;
inline constexpr uint16_t kNAPTR = 35;
inline constexpr uint16_t kKX = 36;
inline constexpr uint16_t kDNAME = 39;
inline constexpr uint16_t kOPT = 41;
inline constexpr uint16_t kRRSIG = 46;
inline constexpr uint16_t kNSEC = 47;
inline constexpr uint16_t kHTTPS = 65;
}  // namespace type

namespace klass {
inline constexpr uint16_t kIN = 1;
inline constexpr uint16_t kCH = 3;
}  // namespace klass

namespace opcode {
inline constexpr uint8_t kQuery = 0;
inline constexpr uint8_t kNotify = 4;
inline constexpr uint8_t kUpdate = 5;
}  // namespace opcode

namespace rcode {
inline constexpr uint8_t kNoError = 0;
inline constexpr uint8_t kFormErr = 1;
inline constexpr uint8_t kServFail = 2;
inline constexpr uint8_t kNxDomain = 3;
inline constexpr uint8_t kNotImp = 4;
inline constexpr uint8_t kRefused = 5;
}  // namespace rcode

// Header flag bits, in the 16-bit flags word.
namespace flag {
inline constexpr uint16_t kQR = 0x8000;
inline constexpr uint16_t kAA = 0x0400;
inline constexpr uint16_t kTC = 0x0200;
inline constexpr uint16_t kRD = 0x0100;
inline constexpr uint16_t kRA = 0x0080;
inline constexpr uint16_t kAD = 0x0020;
inline constexpr uint16_t kCD = 0x0010;
inline constexpr int kOpcodeShift = 11;
inline constexpr uint16_t kOpcodeMask = 0x7800;
inline constexpr uint16_t kRcodeMask = 0x000F;
}  // namespace flag

inline uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t readU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline void writeU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void writeU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Overwrites the message ID of a message of at least a header's length.
inline void setMessageId(std::span<uint8_t> wire, uint16_t id) { writeU16(wire.data(), id); }

}  // namespace vorel::dns
