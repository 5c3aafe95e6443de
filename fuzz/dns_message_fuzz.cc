// Fuzzes Message::parse with any bytes. Whatever it accepts must be safe to read through every
// accessor, must survive pack() (the uncompressed form parses again, agrees with the original and
// packs to the same bytes), and must give a reply skeleton and a failure reply that parse.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dns/build.h"
#include "dns/message.h"
#include "dns/name.h"
#include "dns/rdata.h"
#include "fuzz_check.h"

namespace {

using namespace vorel::dns;
using vorel::fuzz::require;

// The text form of a name must read back as the same wire name, case and escapes included.
void checkNameText(const Message& m, uint16_t offset) {
  std::string text = m.nameAt(offset);
  require(!text.empty() && text.back() == '.');
  Bytes fromText, direct;
  require(!appendNameFromText(text, fromText));
  appendNameWire(m.wire(), offset, direct);
  require(fromText == direct);
  require(direct.size() <= kMaxNameWireLength);
}

void readEverything(const Message& m) {
  std::span<const uint8_t> wire = m.wire();
  if (m.questionCount() > 0) {
    require(m.question().nameOffset == kHeaderSize);
    std::string lower = m.questionName();
    require(lower.size() == m.nameAt(m.question().nameOffset).size());
    checkNameText(m, m.question().nameOffset);
  }
  std::span<const Record> records = m.records();
  require(records.size() == size_t{m.answerCount()} + m.authorityCount() + m.additionalCount());
  require(m.answers().size() == m.answerCount());
  size_t previousEnd = kHeaderSize;
  const Record* firstOpt = nullptr;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    Section want = i < m.answerCount()                               ? Section::kAnswer
                   : i < size_t{m.answerCount()} + m.authorityCount() ? Section::kAuthority
                                                                      : Section::kAdditional;
    require(r.section == want);
    // Records follow each other with no gap; the first one follows the questions.
    require(i == 0 ? r.nameOffset >= previousEnd : r.nameOffset == previousEnd);
    require(r.ttlOffset + 6u == r.rdataOffset);
    require(size_t{r.rdataOffset} + r.rdataLength <= wire.size());
    require(readU32(&wire[r.ttlOffset]) == r.ttl);
    require(m.rdata(r).size() == r.rdataLength);
    previousEnd = size_t{r.rdataOffset} + r.rdataLength;
    checkNameText(m, r.nameOffset);
    // CNAME, NS, PTR, SOA, MX, ... : the data's first name (or the one after a preference).
    if (const Field* layout = rdataLayout(r.type)) {
      if (layout[0] == Field::kName) checkNameText(m, r.rdataOffset);
      if (layout[0] == Field::kFixed2 && layout[1] == Field::kName) checkNameText(m, r.rdataOffset + 2);
    }
    if (auto a = m.ipv4(r)) require(!formatIpv4(*a).empty());
    if (auto a = m.ipv6(r)) require(!formatIpv6(*a).empty());
    require(m.ipv4(r).has_value() == (r.type == type::kA));
    require(m.ipv6(r).has_value() == (r.type == type::kAAAA));
    if (!firstOpt && r.type == type::kOPT && r.section == Section::kAdditional) firstOpt = &r;
  }
  require(m.opt() == firstOpt);
  // Without records the view does not say where the questions end; they take 5 bytes at least.
  if (records.empty()) {
    require(m.trailingBytes() + kHeaderSize + 5u * m.questionCount() <= wire.size());
  } else {
    require(m.trailingBytes() == wire.size() - previousEnd);
  }
}

void checkSameMessage(const Message& a, const Message& b) {
  require(a.id() == b.id() && a.flags() == b.flags());
  require(a.questionCount() == b.questionCount() && a.answerCount() == b.answerCount() &&
          a.authorityCount() == b.authorityCount() && a.additionalCount() == b.additionalCount());
  if (a.questionCount() > 0) {
    require(a.nameAt(a.question().nameOffset) == b.nameAt(b.question().nameOffset));
    require(a.question().type == b.question().type && a.question().klass == b.question().klass);
  }
  require(a.records().size() == b.records().size());
  for (size_t i = 0; i < a.records().size(); ++i) {
    const Record &ra = a.records()[i], &rb = b.records()[i];
    require(ra.type == rb.type && ra.klass == rb.klass && ra.ttl == rb.ttl && ra.section == rb.section);
    require(a.nameAt(ra.nameOffset) == b.nameAt(rb.nameOffset));
  }
}

void checkReply(const Message& query, const Bytes& reply, uint8_t rcode) {
  auto r = Message::parse(reply);
  require(r.ok());
  require(r->id() == query.id() && r->qr() && r->opcode() == query.opcode() && r->rcode() == rcode);
  require(r->records().empty() && r->trailingBytes() == 0);
  require(r->questionCount() == (query.questionCount() > 0 ? 1 : 0));
  if (query.questionCount() > 0) {
    require(sameNameIgnoringCase(query.wire(), query.question().nameOffset, r->wire(), r->question().nameOffset));
    require(r->question().type == query.question().type && r->question().klass == query.question().klass);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = Message::parse(std::span<const uint8_t>(data, size));
  if (!parsed) return 0;
  const Message& m = *parsed;
  readEverything(m);

  Bytes packed = pack(m);
  auto again = Message::parse(packed);
  if (packed.size() > kMaxMessageSize) {
    // Heavy compression can hide more than 64 KB of names; no message can carry that.
    require(!again.ok());
  } else {
    require(again.ok());
    require(again->trailingBytes() == 0);
    readEverything(*again);
    checkSameMessage(m, *again);
    require(pack(*again) == packed);
  }

  checkReply(m, replySkeleton(m), rcode::kNoError);
  checkReply(m, failureReply(m), rcode::kServFail);
  return 0;
}
