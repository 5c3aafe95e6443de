// A parsed DNS message: a validated, read-only view over wire bytes that the caller keeps alive.
//
// parse() checks everything once: the header, each question and record against the data, every
// owner name (compression pointers, loops, lengths), the names inside the record data of the types
// that may carry compressed names, and the fixed sizes of A and AAAA data. After that the accessors
// cannot fail. A typical query (one question, at most eight records) parses without touching the
// heap: the record index lives inside the object and spills to the heap only for bigger answers.
//
// Records keep the offset of their TTL, so an answer can be copied and patched in place (a new ID,
// lowered TTLs) without parsing it again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "dns/wire.h"

namespace vorel::dns {

enum class Section : uint8_t { kAnswer, kAuthority, kAdditional };

struct Question {
  uint16_t nameOffset = 0;
  uint16_t type = 0;
  uint16_t klass = 0;
};

struct Record {
  uint16_t nameOffset = 0;
  uint16_t type = 0;
  uint16_t klass = 0;  // for OPT: the sender's UDP payload size
  uint32_t ttl = 0;    // for OPT: extended rcode, version and flags
  uint16_t ttlOffset = 0;
  uint16_t rdataOffset = 0;
  uint16_t rdataLength = 0;
  Section section = Section::kAnswer;
};

class Message {
 public:
  // Validates `wire`; the returned view refers to it and must not outlive it.
  static Result<Message> parse(std::span<const uint8_t> wire);
  // A view over a temporary would dangle at once.
  static Result<Message> parse(std::vector<uint8_t>&& wire) = delete;

  std::span<const uint8_t> wire() const { return wire_; }

  uint16_t id() const { return readU16(wire_.data()); }
  uint16_t flags() const { return readU16(wire_.data() + 2); }
  bool qr() const { return flags() & flag::kQR; }
  uint8_t opcode() const { return static_cast<uint8_t>((flags() & flag::kOpcodeMask) >> flag::kOpcodeShift); }
  bool aa() const { return flags() & flag::kAA; }
  bool tc() const { return flags() & flag::kTC; }
  bool rd() const { return flags() & flag::kRD; }
  bool ra() const { return flags() & flag::kRA; }
  bool ad() const { return flags() & flag::kAD; }
  bool cd() const { return flags() & flag::kCD; }
  // The header's 4-bit rcode (the OPT record's extended bits are not folded in).
  uint8_t rcode() const { return static_cast<uint8_t>(flags() & flag::kRcodeMask); }

  uint16_t questionCount() const { return readU16(wire_.data() + 4); }
  uint16_t answerCount() const { return readU16(wire_.data() + 6); }
  uint16_t authorityCount() const { return readU16(wire_.data() + 8); }
  uint16_t additionalCount() const { return readU16(wire_.data() + 10); }

  // The first question; only when questionCount() > 0.
  const Question& question() const { return question_; }
  // The first question's name in lower case with its trailing dot, e.g. "printer.lan.".
  std::string questionName() const;
  // The same, written into `out` (cleared first), so a reused buffer spares the allocation.
  void questionNameInto(std::string& out) const;
  // Any name in the message, by offset, in text form.
  std::string nameAt(uint16_t offset, bool lowerCase = false) const;

  // All records in message order: answers, then authority, then additional.
  std::span<const Record> records() const;
  std::span<const Record> answers() const { return records().subspan(0, answerCount()); }

  // The first OPT record of the additional section, if any.
  const Record* opt() const;

  std::span<const uint8_t> rdata(const Record& r) const { return wire_.subspan(r.rdataOffset, r.rdataLength); }
  // The address of an A record (4 bytes) or an AAAA record (16 bytes).
  std::optional<std::array<uint8_t, 4>> ipv4(const Record& r) const;
  std::optional<std::array<uint8_t, 16>> ipv6(const Record& r) const;

  // Bytes after the last record; they are ignored, as most resolvers ignore them.
  size_t trailingBytes() const { return wire_.size() - end_; }

  Message(const Message&) = default;
  Message& operator=(const Message&) = default;
  // Moves keep parse() from copying the record index on its way out through Result.
  Message(Message&&) noexcept = default;
  Message& operator=(Message&&) noexcept = default;

 private:
  Message() = default;
  static constexpr size_t kInlineRecords = 8;

  std::span<const uint8_t> wire_;
  Question question_;
  size_t end_ = 0;
  size_t recordCount_ = 0;
  int optIndex_ = -1;
  std::array<Record, kInlineRecords> inline_{};
  std::vector<Record> spilled_;
};

// Dotted form of an IPv4 address, RFC 5952 form of an IPv6 address.
std::string formatIpv4(const std::array<uint8_t, 4>& a);
std::string formatIpv6(const std::array<uint8_t, 16>& a);

}  // namespace vorel::dns
