/*
 * Turns raw DNS bytes into an index of records and answers later calls from that index and the
 * original bytes. parse() walks the message once with a cursor: each question or record starts
 * where the previous one ended, and the first failure ends the walk. The index holds 16-bit
 * offsets into the caller's buffer, which is why the size cap comes before anything is stored. The
 * accessors trust those offsets without checking them again. The two formatters at the end need
 * only address bytes, not a message.
 */
#include "dns/message.h"

#include <fmt/format.h>

#include <algorithm>

#include "dns/name.h"
#include "dns/rdata.h"

namespace vorel::dns {
namespace {

// Checks the data of one record against its type's layout; nullptr when it fits.
const char* checkRdata(std::span<const uint8_t> wire, uint16_t type, size_t start, size_t length) {
  const Field* layout = rdataLayout(type);
  // A type without a layout passes as opaque bytes; parse() has already checked that they fit the
  // message.
  if (!layout) return nullptr;
  size_t p = start, end = start + length;
  for (; *layout != Field::kEnd; ++layout) {
    switch (*layout) {
      case Field::kName: {
        // Cutting the view at the end of this record's data stops a name from running into the
        // next record, while offsets still count from the message start, so pointers to earlier
        // names work.
        NameScan scan = scanName(wire.first(end), p);
        if (scan.error) return scan.error;
        p = scan.end;
        break;
      }
      case Field::kCharString:
        // The first test keeps the length byte itself in range. With end 30 and p 25, a length of
        // 4 fits exactly (25 + 1 + 4) and 5 is refused.
        if (p >= end || p + 1 + wire[p] > end) return "character string runs past the record data";
        p += 1 + size_t{wire[p]};
        break;
      case Field::kRest:
        p = end;
        break;
      default:
        p += fixedSize(*layout);
        if (p > end) return "record data too short for its type";
    }
  }
  return p == end ? nullptr : "record data longer than its type allows";
}

Error malformed(const char* why, size_t offset) {
  return errorf("malformed DNS message: {} (at byte {})", why, offset);
}

}  // namespace

Result<Message> Message::parse(std::span<const uint8_t> wire) {
  if (wire.size() < kHeaderSize) return malformed("shorter than a header", wire.size());
  if (wire.size() > kMaxMessageSize) return malformed("longer than 65535 bytes", kMaxMessageSize);
  Message m;
  m.wire_ = wire;
  size_t p = kHeaderSize;
  const uint16_t qd = m.questionCount();
  for (uint16_t i = 0; i < qd; ++i) {
    NameScan scan = scanName(wire, p);
    if (scan.error) return malformed(scan.error, p);
    // Type and class, two bytes each, follow the name.
    if (scan.end + 4 > wire.size()) return malformed("question runs past the end", scan.end);
    // Later questions are walked but not kept, because the records begin after the last one.
    if (i == 0) {
      m.question_ = Question{static_cast<uint16_t>(p), readU16(&wire[scan.end]), readU16(&wire[scan.end + 2])};
    }
    p = scan.end + 4;
  }
  const size_t total = size_t{m.answerCount()} + m.authorityCount() + m.additionalCount();
  // Every record takes at least 11 bytes; a count that cannot fit is refused before any work.
  if (total * 11 > wire.size() - p) return malformed("record counts exceed the message", p);
  // The check above holds total to (65535 - 12) / 11 = 5956 at most, so an inflated count cannot
  // cause a large reservation.
  if (total > kInlineRecords) m.spilled_.reserve(total);
  for (size_t i = 0; i < total; ++i) {
    NameScan scan = scanName(wire, p);
    if (scan.error) return malformed(scan.error, p);
    size_t q = scan.end;
    if (q + 10 > wire.size()) return malformed("record header runs past the end", q);
    Record r;
    r.nameOffset = static_cast<uint16_t>(p);
    r.type = readU16(&wire[q]);
    r.klass = readU16(&wire[q + 2]);
    r.ttlOffset = static_cast<uint16_t>(q + 4);
    r.ttl = readU32(&wire[q + 4]);
    r.rdataLength = readU16(&wire[q + 8]);
    r.rdataOffset = static_cast<uint16_t>(q + 10);
    if (q + 10 + r.rdataLength > wire.size()) return malformed("record data runs past the end", q + 10);
    // Must follow the range check: checkRdata() takes start + length to lie within the message.
    if (const char* why = checkRdata(wire, r.type, r.rdataOffset, r.rdataLength)) {
      return malformed(why, r.rdataOffset);
    }
    // The wire does not mark sections, so position decides: with 2 answers and 1 authority record,
    // i = 2 is authority and i = 3 is additional.
    if (i < m.answerCount()) {
      r.section = Section::kAnswer;
    } else if (i < size_t{m.answerCount()} + m.authorityCount()) {
      r.section = Section::kAuthority;
    } else {
      r.section = Section::kAdditional;
      if (r.type == type::kOPT && m.optIndex_ < 0) m.optIndex_ = static_cast<int>(i);
    }
    if (total > kInlineRecords) {
      m.spilled_.push_back(r);
    } else {
      m.inline_[i] = r;
    }
    p = q + 10 + r.rdataLength;
  }
  m.recordCount_ = total;
  m.end_ = p;
  return m;
}

std::span<const Record> Message::records() const {
  // Must use the same threshold as parse(), where exactly 8 records stay inline. The span points
  // into this object.
  if (recordCount_ > kInlineRecords) return spilled_;
  return std::span<const Record>(inline_.data(), recordCount_);
}

const Record* Message::opt() const { return optIndex_ < 0 ? nullptr : &records()[static_cast<size_t>(optIndex_)]; }

// Needs a question: without one the offset stays 0, which is the header and not a name.
std::string Message::questionName() const { return nameAt(question_.nameOffset, true); }

void Message::questionNameInto(std::string& out) const {
  out.clear();
  appendNameText(wire_, question_.nameOffset, out, true);
}

// The offset must start a name that has passed scanName(), since the text conversion does no
// bounds checks.
std::string Message::nameAt(uint16_t offset, bool lowerCase) const {
  std::string out;
  appendNameText(wire_, offset, out, lowerCase);
  return out;
}

std::optional<std::array<uint8_t, 4>> Message::ipv4(const Record& r) const {
  if (r.type != type::kA || r.rdataLength != 4) return std::nullopt;
  std::array<uint8_t, 4> a;
  std::copy_n(&wire_[r.rdataOffset], 4, a.begin());
  return a;
}

std::optional<std::array<uint8_t, 16>> Message::ipv6(const Record& r) const {
  if (r.type != type::kAAAA || r.rdataLength != 16) return std::nullopt;
  std::array<uint8_t, 16> a;
  std::copy_n(&wire_[r.rdataOffset], 16, a.begin());
  return a;
}

std::string formatIpv4(const std::array<uint8_t, 4>& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

std::string formatIpv6(const std::array<uint8_t, 16>& a) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = readU16(&a[2 * i]);
  // The longest run of two or more zero groups becomes "::" (the first such run on a tie).
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) bestStart = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own ++i takes the last step: a run of 2 at group 5 moves i to 6 here, then to
      // 7.
      i += bestLen - 1;
      continue;
    }
    // Separators go before a group, so none is added at the start or right after "::".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

}  // namespace vorel::dns
