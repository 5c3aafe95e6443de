/*
 * Writes DNS messages into a growing byte vector: replies based on a query, new queries, and a
 * parsed message with its names expanded. Replies and queries start from a header with zero
 * counts. The question follows at offset 12, and ReplyBuilder appends records after it. Output
 * grows only at its end, while flags, counts and lengths are patched in place through fixed or
 * remembered offsets.
 */
#include "dns/build.h"

#include <cassert>

#include "base/crypto.h"
#include "dns/name.h"
#include "dns/rdata.h"

namespace vorel::dns {
namespace {

// High byte first, the network order that DNS uses: 0x1234 becomes 12 34.
void putU16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void putU32(Bytes& b, uint32_t v) {
  putU16(b, static_cast<uint16_t>(v >> 16));
  putU16(b, static_cast<uint16_t>(v));
}

Bytes header(uint16_t id, uint16_t flags) {
  Bytes b;
  b.reserve(512);
  putU16(b, id);
  putU16(b, flags);
  // Filling up with zeros sets all four counts to zero, and callers patch those they need.
  b.resize(kHeaderSize, 0);
  return b;
}

// Index 0 is the question count at offset 4, followed by answers at 6, authority at 8 and
// additional at 10.
uint16_t countAt(const Bytes& b, size_t i) { return readU16(&b[4 + 2 * i]); }
void bumpCount(Bytes& b, size_t i) { writeU16(&b[4 + 2 * i], static_cast<uint16_t>(countAt(b, i) + 1)); }

// Record data with any names in it written out in full.
void appendRdata(const Message& m, const Record& r, Bytes& out) {
  std::span<const uint8_t> wire = m.wire();
  const Field* layout = rdataLayout(r.type);
  size_t p = r.rdataOffset, end = size_t{r.rdataOffset} + r.rdataLength;
  if (!layout) {
    out.insert(out.end(), wire.begin() + static_cast<std::ptrdiff_t>(p), wire.begin() + static_cast<std::ptrdiff_t>(end));
    return;
  }
  for (; *layout != Field::kEnd; ++layout) {
    size_t next;
    switch (*layout) {
      case Field::kName:
        // A pointer can lead outside this record, so the name is expanded from the whole message.
        // Its stored end is found within the record: a bare pointer moves p by 2, however long the
        // written name is. The continue skips the raw copy below.
        appendNameWire(wire, p, out);
        p = scanName(wire.first(end), p).end;
        continue;
      // One length byte and then that many bytes, so a length of 5 moves p by 6.
      case Field::kCharString: next = p + 1 + wire[p]; break;
      case Field::kRest: next = end; break;
      default: next = p + fixedSize(*layout);
    }
    out.insert(out.end(), wire.begin() + static_cast<std::ptrdiff_t>(p), wire.begin() + static_cast<std::ptrdiff_t>(next));
    p = next;
  }
}

}  // namespace

Bytes replySkeleton(const Message& query) {
  uint16_t flags = flag::kQR | static_cast<uint16_t>(query.opcode() << flag::kOpcodeShift);
  if (query.opcode() == opcode::kQuery) flags |= query.flags() & (flag::kRD | flag::kCD);
  Bytes b = header(query.id(), flags);
  if (query.questionCount() > 0) {
    // Set to 1, not copied, because only the first question is written even if the query had more.
    // ReplyBuilder relies on its name starting right after the header.
    writeU16(&b[4], 1);
    appendNameWire(query.wire(), query.question().nameOffset, b);
    putU16(b, query.question().type);
    putU16(b, query.question().klass);
  }
  return b;
}

Bytes failureReply(const Message& query) {
  Bytes b = replySkeleton(query);
  // The upper half of this byte holds CD, which must survive: 0x10 becomes 0x12.
  b[3] = static_cast<uint8_t>((b[3] & 0xF0) | rcode::kServFail);
  return b;
}

Bytes headerOnlyReply(uint16_t id, uint8_t op, uint8_t rc) {
  // The masks keep an oversized opcode out of the QR bit. Opcode 5 with rcode 4 gives 0x8000 |
  // 0x2800 | 4 = 0xA804.
  return header(id, static_cast<uint16_t>(flag::kQR | ((op & 0xF) << flag::kOpcodeShift) | (rc & 0xF)));
}

Result<Bytes> buildQuery(std::string_view name, uint16_t qtype, uint16_t id) {
  Bytes b = header(id, flag::kRD);
  writeU16(&b[4], 1);
  if (Error err = appendNameFromText(name, b)) return err;
  putU16(b, qtype);
  putU16(b, klass::kIN);
  return b;
}

Result<Bytes> buildQuery(std::string_view name, uint16_t qtype) { return buildQuery(name, qtype, randomId()); }

// The query is read only here. The builder owns its bytes, so the message need not outlive this
// call.
ReplyBuilder::ReplyBuilder(const Message& query)
    : out_(replySkeleton(query)), hasQuestion_(query.questionCount() > 0) {}

ReplyBuilder& ReplyBuilder::setRcode(uint8_t rc) {
  out_[3] = static_cast<uint8_t>((out_[3] & 0xF0) | (rc & 0xF));
  return *this;
}

ReplyBuilder& ReplyBuilder::setFlag(uint16_t bit, bool on) {
  uint16_t f = readU16(&out_[2]);
  writeU16(&out_[2], on ? (f | bit) : (f & ~bit));
  return *this;
}

ReplyBuilder& ReplyBuilder::addA(uint32_t ttl, const std::array<uint8_t, 4>& addr) {
  // 0xC00C points to offset 12, the question's name. Without a question the first record would
  // start there and its owner would point at itself.
  assert(hasQuestion_);
  static constexpr uint8_t kPointerToQuestion[] = {0xC0, 0x0C};
  appendRecord(kPointerToQuestion, Section::kAnswer, type::kA, klass::kIN, ttl, addr);
  return *this;
}

ReplyBuilder& ReplyBuilder::addAAAA(uint32_t ttl, const std::array<uint8_t, 16>& addr) {
  assert(hasQuestion_);
  static constexpr uint8_t kPointerToQuestion[] = {0xC0, 0x0C};
  appendRecord(kPointerToQuestion, Section::kAnswer, type::kAAAA, klass::kIN, ttl, addr);
  return *this;
}

Error ReplyBuilder::addRecord(Section section, std::string_view owner, uint16_t t, uint16_t k,
                              uint32_t ttl, std::span<const uint8_t> rdata) {
  Bytes name;
  // The owner is encoded into a separate buffer, so a bad name or oversized data leaves the reply
  // unchanged.
  if (Error err = appendNameFromText(owner, name)) return err;
  if (rdata.size() > 0xFFFF) return makeError("record data longer than 65535 bytes");
  appendRecord(name, section, t, k, ttl, rdata);
  return Error();
}

void ReplyBuilder::appendRecord(std::span<const uint8_t> ownerWire, Section section, uint16_t t,
                                uint16_t k, uint32_t ttl, std::span<const uint8_t> rdata) {
  // Count 0 belongs to the questions, so an answer uses index 1 and needs counts 2 and 3 to be
  // zero still. The check is an assert, so with NDEBUG the order rests on the caller.
  size_t index = 1 + static_cast<size_t>(section);
  // Sections must come in order: a record may not go before ones already in a later section.
  for (size_t later = index + 1; later < 4; ++later) assert(countAt(out_, later) == 0);
  out_.insert(out_.end(), ownerWire.begin(), ownerWire.end());
  putU16(out_, t);
  putU16(out_, k);
  putU32(out_, ttl);
  putU16(out_, static_cast<uint16_t>(rdata.size()));
  out_.insert(out_.end(), rdata.begin(), rdata.end());
  bumpCount(out_, index);
}

// Callable only on an rvalue, as in std::move(b).finish(), because it gives the buffer away.
Bytes ReplyBuilder::finish() && { return std::move(out_); }

Bytes pack(const Message& m) {
  std::span<const uint8_t> wire = m.wire();
  Bytes out(wire.begin(), wire.begin() + kHeaderSize);
  // Re-walk the questions: the view keeps only the first one.
  size_t p = kHeaderSize;
  for (uint16_t i = 0; i < m.questionCount(); ++i) {
    appendNameWire(wire, p, out);
    // This is the end of the name as stored, so p lands on the type and class, which are copied as
    // 4 raw bytes.
    p = scanName(wire, p).end;
    out.insert(out.end(), wire.begin() + static_cast<std::ptrdiff_t>(p), wire.begin() + static_cast<std::ptrdiff_t>(p + 4));
    p += 4;
  }
  for (const Record& r : m.records()) {
    appendNameWire(wire, r.nameOffset, out);
    putU16(out, r.type);
    putU16(out, r.klass);
    putU32(out, r.ttl);
    // The length is known only after names are expanded, so a zero holds its place. For 13 bytes
    // of data the size has grown by 15, less 2 for the field itself.
    size_t lengthAt = out.size();
    putU16(out, 0);
    appendRdata(m, r, out);
    writeU16(&out[lengthAt], static_cast<uint16_t>(out.size() - lengthAt - 2));
  }
  return out;
}

}  // namespace vorel::dns
