// Cross-checks Message::parse against ldns's ldns_wire2pkt over the corpus of real messages
// (fuzz/corpus/dns) and deterministic variants of each: truncations, single-byte changes and
// raised or lowered counts. Both must accept or refuse the same inputs and, when both accept, read
// the same header, question and records. Where the two differ on purpose the difference is named
// in kIntended with the reason; the test shows each one on the input before counting it, and
// fails on any difference it cannot explain.
#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include "dns/build.h"
#include "dns/message.h"
#include "dns/name.h"
#include "dns/rdata.h"

namespace vorel::dns {
namespace {

enum class Diff {
  kNone,
  kPointerToOffsetZero,
  kOpaqueRdata,
  kShortRdata,
  kRdataOverrun,
  kForwardPointerInRdata,
  kTsig,
  kSeveralOpt,
  kUnexplained,
};

struct IntendedDifference {
  Diff diff;
  const char* name;
  const char* why;
};

constexpr IntendedDifference kIntended[] = {
    {Diff::kPointerToOffsetZero, "pointer to offset 0",
     "ldns refuses a compression pointer to offset 0; we take any pointer that stays inside the "
     "message and does not loop, and a name read from the header is harmless"},
    {Diff::kOpaqueRdata, "data of types we keep opaque",
     "we read only the data of types that may carry compressed names (RFC 3597 section 4); ldns "
     "reads every type by its own field list and refuses, or reads on past, data that does not fit it"},
    {Diff::kShortRdata, "record data ending between fields",
     "ldns takes data that stops after any whole field, down to none (update messages use empty "
     "data); we want every field of the types we read"},
    {Diff::kRdataOverrun, "fields not held to the record length",
     "ldns reads names in record data up to the end of the message and stops after its last field, "
     "so the next record starts where it stopped; we hold each record to its length"},
    {Diff::kForwardPointerInRdata, "name in record data pointing past that data",
     "we refuse names in record data that point past that record's data (a pointer reaches back to "
     "a name already seen); ldns takes any pointer inside the message"},
    {Diff::kTsig, "TSIG before the end of the message",
     "ldns takes a TSIG out of the additional section and lowers the count while still reading it, "
     "so after a TSIG that is not last it reads one record fewer; we read every record"},
    {Diff::kSeveralOpt, "several OPT records",
     "ldns keeps the EDNS fields of the last OPT record; opt() gives the first (both keep reading)"},
};

constexpr uint16_t kTsigType = 250;

// --- ldns side ------------------------------------------------------------------------------

struct LdnsPkt {
  ldns_pkt* pkt = nullptr;
  ldns_status status;
  explicit LdnsPkt(std::span<const uint8_t> wire) : status(ldns_wire2pkt(&pkt, wire.data(), wire.size())) {}
  ~LdnsPkt() { ldns_pkt_free(pkt); }
  LdnsPkt(const LdnsPkt&) = delete;
  LdnsPkt& operator=(const LdnsPkt&) = delete;
};

Bytes rdfBytes(const ldns_rdf* f) { return Bytes(ldns_rdf_data(f), ldns_rdf_data(f) + ldns_rdf_size(f)); }

Bytes ldnsRdata(const ldns_rr* rr) {
  Bytes out;
  for (size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
    Bytes f = rdfBytes(ldns_rr_rdf(rr, i));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// One record as ldns_wire2pkt walks it: where it starts, where its length says it ends, and where
// ldns stopped reading it.
struct LdnsStep {
  size_t start = 0, declaredEnd = 0, ldnsEnd = 0;
  uint16_t type = 0;
  size_t fields = 0;
};

// Mirrors ldns_wire2pkt's walk on a message that it accepted; skippedByTsig tells whether a TSIG
// made it stop short.
std::vector<LdnsStep> ldnsWalk(std::span<const uint8_t> wire, bool& skippedByTsig) {
  std::vector<LdnsStep> steps;
  size_t pos = kHeaderSize;
  for (uint16_t i = 0; i < readU16(&wire[4]); ++i) {
    ldns_rr* rr = nullptr;
    if (ldns_wire2rr(&rr, wire.data(), wire.size(), &pos, LDNS_SECTION_QUESTION) != LDNS_STATUS_OK) return steps;
    ldns_rr_free(rr);
  }
  size_t counts[3] = {readU16(&wire[6]), readU16(&wire[8]), readU16(&wire[10])};
  for (int s = 0; s < 3; ++s) {
    for (size_t i = 0; i < counts[s]; ++i) {
      LdnsStep step{.start = pos};
      size_t p = pos;
      ldns_rdf* owner = nullptr;
      if (ldns_wire2dname(&owner, wire.data(), wire.size(), &p) != LDNS_STATUS_OK) return steps;
      ldns_rdf_deep_free(owner);
      step.declaredEnd = p + 10 + readU16(&wire[p + 8]);
      ldns_rr* rr = nullptr;
      if (ldns_wire2rr(&rr, wire.data(), wire.size(), &pos, LDNS_SECTION_ANSWER) != LDNS_STATUS_OK) return steps;
      step.ldnsEnd = pos;
      step.type = ldns_rr_get_type(rr);
      step.fields = ldns_rr_rd_count(rr);
      ldns_rr_free(rr);
      steps.push_back(step);
      if (s == 2 && step.type == kTsigType) {
        skippedByTsig = skippedByTsig || i + 1 < counts[2];
        --counts[2];
      }
    }
  }
  return steps;
}

// --- our side -------------------------------------------------------------------------------

bool reachesOffsetZero(std::span<const uint8_t> wire, size_t p) {
  for (int hops = 0; hops <= kMaxPointerHops; ++hops) {
    uint8_t len = wire[p];
    if ((len & 0xC0) == 0xC0) {
      p = (size_t{len & 0x3Fu} << 8) | wire[p + 1];
      if (p == 0) return true;
      continue;
    }
    if (len == 0) return false;
    p += 1 + size_t{len};
  }
  return false;
}

// Calls fn(offset, limited scan, full scan) for each name field of record data laid out as
// rdataLayout says, stopping at the first field that does not fit.
void forEachRdataName(std::span<const uint8_t> wire, uint16_t t, size_t p, size_t end,
                      const std::function<void(size_t, const NameScan&, const NameScan&)>& fn) {
  const Field* layout = rdataLayout(t);
  for (; layout && *layout != Field::kEnd; ++layout) {
    if (*layout == Field::kName) {
      NameScan limited = scanName(wire.first(end), p), full = scanName(wire, p);
      fn(p, limited, full);
      if (limited.error) return;
      p = limited.end;
    } else if (*layout == Field::kCharString) {
      if (p >= end) return;
      p += 1 + size_t{wire[p]};
    } else if (*layout == Field::kRest) {
      p = end;
    } else {
      p += fixedSize(*layout);
    }
    if (p > end) return;
  }
}

bool recordReachesOffsetZero(const Message& m, const Record& r) {
  bool zero = reachesOffsetZero(m.wire(), r.nameOffset);
  forEachRdataName(m.wire(), r.type, r.rdataOffset, size_t{r.rdataOffset} + r.rdataLength,
                   [&](size_t p, const NameScan&, const NameScan&) { zero = zero || reachesOffsetZero(m.wire(), p); });
  return zero;
}

// Whether we accept the message cut just after record `k` (0-based over all sections) of ldns's
// walk, with the counts lowered to match: tells which record we refuse.
bool weAcceptUpTo(std::span<const uint8_t> wire, const LdnsStep& step, size_t k) {
  Bytes cut(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(step.declaredEnd));
  size_t left = k + 1;
  for (size_t s = 0; s < 3; ++s) {
    size_t n = std::min<size_t>(readU16(&wire[6 + 2 * s]), left);
    writeU16(&cut[6 + 2 * s], static_cast<uint16_t>(n));
    left -= n;
  }
  return Message::parse(cut).ok();
}

// --- explaining a difference ----------------------------------------------------------------

// We accept, ldns refuses: find the first question or record that ldns cannot read where we did.
Diff explainLdnsRefusal(const Message& m) {
  std::span<const uint8_t> wire = m.wire();
  size_t pos = kHeaderSize;
  for (uint16_t i = 0; i < m.questionCount(); ++i) {
    size_t p = pos;
    ldns_rr* rr = nullptr;
    ldns_status st = ldns_wire2rr(&rr, wire.data(), wire.size(), &p, LDNS_SECTION_QUESTION);
    ldns_rr_free(rr);
    if (st != LDNS_STATUS_OK) return reachesOffsetZero(wire, pos) ? Diff::kPointerToOffsetZero : Diff::kUnexplained;
    pos = scanName(wire, pos).end + 4;
  }
  for (const Record& r : m.records()) {
    size_t p = r.nameOffset;
    ldns_rr* rr = nullptr;
    ldns_status st = ldns_wire2rr(&rr, wire.data(), wire.size(), &p, LDNS_SECTION_ANSWER);
    ldns_rr_free(rr);
    if (st == LDNS_STATUS_OK && p == size_t{r.rdataOffset} + r.rdataLength) continue;
    if (st == LDNS_STATUS_INVALID_POINTER && recordReachesOffsetZero(m, r)) return Diff::kPointerToOffsetZero;
    return rdataLayout(r.type) ? Diff::kUnexplained : Diff::kOpaqueRdata;
  }
  return Diff::kUnexplained;
}

// ldns accepts, we refuse: walk ldns's records in order to the first one we refuse or that ldns
// reads differently from its length.
Diff explainOurRefusal(std::span<const uint8_t> wire) {
  bool skippedByTsig = false;
  std::vector<LdnsStep> steps = ldnsWalk(wire, skippedByTsig);
  if (skippedByTsig) return Diff::kTsig;
  for (size_t k = 0; k < steps.size(); ++k) {
    const LdnsStep& s = steps[k];
    if (s.ldnsEnd != s.declaredEnd) return rdataLayout(s.type) ? Diff::kRdataOverrun : Diff::kOpaqueRdata;
    if (weAcceptUpTo(wire, s, k)) continue;
    if (!rdataLayout(s.type)) return Diff::kUnexplained;
    if (s.fields < ldns_rr_descriptor_minimum(ldns_rr_descript(s.type))) return Diff::kShortRdata;
    size_t p = s.start;
    p = scanName(wire, p).end;
    bool forward = false;
    forEachRdataName(wire, s.type, p + 10, s.declaredEnd, [&](size_t, const NameScan& limited, const NameScan& full) {
      forward = forward || (limited.error && !full.error);
    });
    return forward ? Diff::kForwardPointerInRdata : Diff::kUnexplained;
  }
  return Diff::kUnexplained;
}

// --- comparing two readings of one message --------------------------------------------------

Bytes ourNameWire(std::span<const uint8_t> wire, size_t offset) {
  Bytes out;
  appendNameWire(wire, offset, out);
  return out;
}

// Our text form must be a presentation form that ldns reads back to the same name.
bool textReadsBackInLdns(const std::string& text, const Bytes& want) {
  ldns_rdf* back = ldns_dname_new_frm_str(text.c_str());
  bool same = back && rdfBytes(back) == want;
  ldns_rdf_deep_free(back);
  return same;
}

bool sameHeader(const Message& m, const ldns_pkt* p) {
  return m.id() == ldns_pkt_id(p) && m.qr() == ldns_pkt_qr(p) && m.opcode() == ldns_pkt_get_opcode(p) &&
         m.aa() == ldns_pkt_aa(p) && m.tc() == ldns_pkt_tc(p) && m.rd() == ldns_pkt_rd(p) &&
         m.ra() == ldns_pkt_ra(p) && m.ad() == ldns_pkt_ad(p) && m.cd() == ldns_pkt_cd(p) &&
         m.rcode() == ldns_pkt_get_rcode(p) && m.questionCount() == ldns_pkt_qdcount(p) &&
         m.answerCount() == ldns_pkt_ancount(p) && m.authorityCount() == ldns_pkt_nscount(p);
}

bool sameQuestion(const Message& m, const ldns_pkt* p) {
  if (m.questionCount() == 0) return true;
  const ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(p), 0);
  Bytes owner = rdfBytes(ldns_rr_owner(q));
  Bytes lower = owner;
  ldns_rdf* canonical = ldns_rdf_clone(ldns_rr_owner(q));
  ldns_dname2canonical(canonical);
  lower = rdfBytes(canonical);
  ldns_rdf_deep_free(canonical);
  return ourNameWire(m.wire(), m.question().nameOffset) == owner && textReadsBackInLdns(m.questionName(), lower) &&
         textReadsBackInLdns(m.nameAt(m.question().nameOffset), owner) && m.question().type == ldns_rr_get_type(q) &&
         m.question().klass == ldns_rr_get_class(q);
}

// `ours` is the record in the message as sent, `decompressed` the same record after pack().
Diff compareRecord(const Message& m, const Record& ours, const Message& packed, const Record& decompressed,
                   const ldns_rr* theirs) {
  Bytes owner = rdfBytes(ldns_rr_owner(theirs));
  bool same = ourNameWire(m.wire(), ours.nameOffset) == owner && textReadsBackInLdns(m.nameAt(ours.nameOffset), owner) &&
              ours.type == ldns_rr_get_type(theirs) && ours.klass == ldns_rr_get_class(theirs) &&
              ours.ttl == ldns_rr_ttl(theirs);
  if (!same) return Diff::kUnexplained;
  std::span<const uint8_t> rdata = packed.rdata(decompressed);
  return Bytes(rdata.begin(), rdata.end()) == ldnsRdata(theirs) ? Diff::kNone : Diff::kUnexplained;
}

// ldns folds OPT records into the packet's EDNS fields and keeps a TSIG apart; the rest of the
// additional section stays a list.
Diff compareEdns(const std::vector<const Record*>& opts, const Message& m, const ldns_pkt* p) {
  if (opts.empty()) return ldns_pkt_edns(p) ? Diff::kUnexplained : Diff::kNone;
  const Record& last = *opts.back();
  const Record* lastWithData = nullptr;
  for (const Record* o : opts) {
    if (o->rdataLength > 0) lastWithData = o;
  }
  const ldns_rdf* data = ldns_pkt_edns_data(p);
  bool sameData = lastWithData ? data && rdfBytes(data) == Bytes(m.rdata(*lastWithData).begin(), m.rdata(*lastWithData).end())
                               : data == nullptr;
  bool same = ldns_pkt_edns(p) && ldns_pkt_edns_udp_size(p) == last.klass &&
              ldns_pkt_edns_extended_rcode(p) == (last.ttl >> 24) && ldns_pkt_edns_version(p) == ((last.ttl >> 16) & 0xFF) &&
              ldns_pkt_edns_z(p) == (last.ttl & 0xFFFF) && sameData;
  if (!same) return Diff::kUnexplained;
  return opts.size() > 1 && opts.front() != m.opt() ? Diff::kUnexplained
         : opts.size() > 1                          ? Diff::kSeveralOpt
                                                    : Diff::kNone;
}

Diff compareRecords(const Message& m, const ldns_pkt* p, std::string& why) {
  if (!sameHeader(m, p)) return why = "header", Diff::kUnexplained;
  if (!sameQuestion(m, p)) return why = "question", Diff::kUnexplained;
  Bytes packedWire = pack(m);
  auto packed = Message::parse(packedWire);
  if (!packed) return why = "pack", Diff::kUnexplained;
  const ldns_rr_list* lists[3] = {ldns_pkt_answer(p), ldns_pkt_authority(p), ldns_pkt_additional(p)};
  size_t next[3] = {0, 0, 0};
  std::vector<const Record*> opts;
  size_t tsigs = 0;
  Diff seen = Diff::kNone;
  for (size_t i = 0; i < m.records().size(); ++i) {
    const Record& r = m.records()[i];
    size_t s = static_cast<size_t>(r.section);
    if (r.section == Section::kAdditional && r.type == type::kOPT) {
      opts.push_back(&r);
      continue;
    }
    if (r.section == Section::kAdditional && r.type == kTsigType) {
      ++tsigs;
      const ldns_rr* tsig = ldns_pkt_tsig(p);
      if (!tsig || compareRecord(m, r, *packed, packed->records()[i], tsig) != Diff::kNone) {
        return why = "TSIG", Diff::kUnexplained;
      }
      continue;
    }
    if (next[s] >= ldns_rr_list_rr_count(lists[s])) return why = fmt::format("record {}: ldns has fewer", i), Diff::kUnexplained;
    Diff d = compareRecord(m, r, *packed, packed->records()[i], ldns_rr_list_rr(lists[s], next[s]++));
    if (d == Diff::kUnexplained) return why = fmt::format("record {} (type {})", i, r.type), d;
    if (d != Diff::kNone) seen = d;
  }
  for (size_t s = 0; s < 3; ++s) {
    if (next[s] != ldns_rr_list_rr_count(lists[s])) return why = fmt::format("section {}: ldns has more", s), Diff::kUnexplained;
  }
  if (ldns_pkt_arcount(p) != m.additionalCount() - opts.size() - tsigs) return why = "additional count", Diff::kUnexplained;
  Diff edns = compareEdns(opts, m, p);
  if (edns == Diff::kUnexplained) why = "EDNS";
  return edns != Diff::kNone ? edns : seen;
}

// The first of our records that ldns, started at the same offset, reads to another end.
const Record* firstMisread(const Message& m) {
  for (const Record& r : m.records()) {
    size_t p = r.nameOffset;
    ldns_rr* rr = nullptr;
    ldns_status st = ldns_wire2rr(&rr, m.wire().data(), m.wire().size(), &p, LDNS_SECTION_ANSWER);
    ldns_rr_free(rr);
    if (st != LDNS_STATUS_OK || p != size_t{r.rdataOffset} + r.rdataLength) return &r;
  }
  return nullptr;
}

Diff compareAccepted(const Message& m, const ldns_pkt* p, std::string& why) {
  Diff d = compareRecords(m, p, why);
  if (d != Diff::kUnexplained) return d;
  // Once ldns has read an opaque record by its own fields and stopped elsewhere, what follows
  // is read from other offsets.
  const Record* misread = firstMisread(m);
  if (misread && !rdataLayout(misread->type)) return Diff::kOpaqueRdata;
  std::span<const Record> records = m.records();
  bool tsigBeforeLast = std::any_of(records.begin(), records.end() - (records.empty() ? 0 : 1), [](const Record& r) {
    return r.section == Section::kAdditional && r.type == kTsigType;
  });
  return tsigBeforeLast ? Diff::kTsig : d;
}

// Classifies one input: an agreement, an intended difference, or an unexplained one.
Diff classify(std::span<const uint8_t> wire, std::string& detail) {
  auto ours = Message::parse(wire);
  LdnsPkt theirs(wire);
  bool theyAccept = theirs.status == LDNS_STATUS_OK;
  detail = fmt::format("ours: {}; ldns: {}", ours ? "accepted" : ours.error().text(),
                       ldns_get_errorstr_by_id(theirs.status));
  if (ours.ok() && theyAccept) {
    std::string why;
    Diff d = compareAccepted(*ours, theirs.pkt, why);
    if (!why.empty()) detail += "; they differ in " + why;
    return d;
  }
  if (!ours.ok() && !theyAccept) return Diff::kNone;
  return ours.ok() ? explainLdnsRefusal(*ours) : explainOurRefusal(wire);
}

// --- the inputs -----------------------------------------------------------------------------

// Offsets worth changing in a longer message: where its first three records and its last one
// start, and where their data lengths and data start. (The records between are alike.)
std::vector<size_t> recordOffsets(std::span<const uint8_t> wire) {
  std::vector<size_t> out;
  auto m = Message::parse(wire);
  if (!m) return out;
  std::span<const Record> records = m->records();
  for (size_t i = 0; i < records.size(); ++i) {
    if (i >= 3 && i + 1 != records.size()) continue;
    out.push_back(records[i].nameOffset);
    out.push_back(records[i].ttlOffset + 4u);
    out.push_back(records[i].rdataOffset);
  }
  return out;
}

// Calls fn(description, bytes) for the message and each of its variants. Messages up to
// kEveryOffsetUpTo bytes are cut and changed at every offset; longer ones at every 7th offset and
// around the records above.
constexpr size_t kEveryOffsetUpTo = 320;

void forEachVariant(const Bytes& original, const std::function<void(const std::string&, const Bytes&)>& fn) {
  fn("as recorded", original);
  std::vector<size_t> offsets;
  std::vector<size_t> around = recordOffsets(original);
  for (size_t i = 0; i < original.size(); ++i) {
    bool near = std::any_of(around.begin(), around.end(), [&](size_t a) { return i + 2 >= a && i <= a + 2; });
    if (original.size() <= kEveryOffsetUpTo || i % 7 == 0 || near) offsets.push_back(i);
  }
  for (size_t len : offsets) fn(fmt::format("cut to {} bytes", len), Bytes(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(len)));
  for (size_t i : offsets) {
    const uint8_t was = original[i];
    const std::array<uint8_t, 6> values = {0x00, 0xFF, 0xC0, static_cast<uint8_t>(was ^ 0x01),
                                           static_cast<uint8_t>(was ^ 0x20), static_cast<uint8_t>(was ^ 0x80)};
    for (uint8_t v : values) {
      if (v == was) continue;
      Bytes changed = original;
      changed[i] = v;
      fn(fmt::format("byte {} {:#04x} -> {:#04x}", i, was, v), changed);
    }
  }
  if (original.size() < kHeaderSize) return;
  // A second OPT record (payload size 512) after the last record: no client sends one, but a
  // reader must still pick one of them.
  if (auto m = Message::parse(original); m && m->opt() && m->trailingBytes() == 0) {
    const Record& opt = *m->opt();
    Bytes twice = original;
    twice.insert(twice.end(), original.begin() + opt.nameOffset, original.begin() + opt.rdataOffset + opt.rdataLength);
    writeU16(&twice[original.size() + (opt.ttlOffset - 2u - opt.nameOffset)], 512);
    writeU16(&twice[10], static_cast<uint16_t>(m->additionalCount() + 1));
    fn("a second OPT record", twice);
  }
  for (size_t c = 0; c < 4; ++c) {
    uint16_t was = readU16(&original[4 + 2 * c]);
    for (uint16_t v : {static_cast<uint16_t>(was + 1), static_cast<uint16_t>(was - 1), uint16_t{0}, uint16_t{0xFFFF}}) {
      if (v == was) continue;
      Bytes changed = original;
      writeU16(&changed[4 + 2 * c], v);
      fn(fmt::format("count {} {} -> {}", c, was, v), changed);
    }
  }
}

std::vector<std::pair<std::string, Bytes>> readCorpus() {
  std::vector<std::pair<std::string, Bytes>> files;
  for (const auto& entry : std::filesystem::directory_iterator(VOREL_DNS_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files.emplace_back(entry.path().filename().string(), Bytes(std::istreambuf_iterator<char>(in), {}));
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(DnsLdnsDifferential, CorpusAndVariantsAgreeOrDifferOnlyAsIntended) {
  auto files = readCorpus();
  ASSERT_GE(files.size(), 50u) << "the corpus is missing: " << VOREL_DNS_CORPUS_DIR;
  std::map<Diff, size_t> counts;
  size_t variants = 0, bothAccepted = 0, bothRefused = 0, recordedAgreed = 0, recorded = 0;
  std::vector<std::string> unexplained;
  std::map<Diff, std::string> example;
  for (const auto& [name, wire] : files) {
    // The script names what it recorded by SHA-1; anything else is a reproducer added by hand.
    if (name.size() == 40 && name.find_first_not_of("0123456789abcdef") == std::string::npos) ++recorded;
    forEachVariant(wire, [&](const std::string& what, const Bytes& bytes) {
      ++variants;
      std::string detail;
      Diff d = classify(bytes, detail);
      ++counts[d];
      bool ours = Message::parse(bytes).ok();
      if (d == Diff::kNone) (ours ? bothAccepted : bothRefused)++;
      if (what == "as recorded" && name.size() == 40 && ours && LdnsPkt(bytes).status == LDNS_STATUS_OK &&
          d != Diff::kUnexplained) {
        ++recordedAgreed;
      }
      if (d != Diff::kNone && !example.count(d)) example[d] = name.substr(0, 12) + ", " + what + ": " + detail;
      if (d == Diff::kUnexplained && unexplained.size() < 25) unexplained.push_back(name + ", " + what + ": " + detail);
    });
  }
  std::printf("ldns cross-check: %zu files, %zu inputs; %zu agreements (%zu both accepted, %zu both refused)\n",
              files.size(), variants, counts[Diff::kNone], bothAccepted, bothRefused);
  for (const IntendedDifference& i : kIntended) {
    std::printf("  intended: %-46s %6zu  e.g. %s\n", i.name, counts[i.diff], example[i.diff].c_str());
  }
  std::printf("  unexplained: %zu\n", counts[Diff::kUnexplained]);
  for (const std::string& u : unexplained) ADD_FAILURE() << u;
  EXPECT_EQ(counts[Diff::kUnexplained], 0u);
  EXPECT_EQ(recordedAgreed, recorded) << "both accept every recorded message";
  EXPECT_GT(bothRefused, 0u);
}

}  // namespace
}  // namespace vorel::dns
