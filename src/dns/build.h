// Building messages: the reply forms the proxy writes, queries, answer records, and packing a
// parsed message back into canonical (uncompressed) form.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dns/message.h"

namespace vorel::dns {

using Bytes = std::vector<uint8_t>;

// A reply skeleton to a query: same ID, QR set, same opcode; for opcode QUERY also the query's RD
// and CD bits; the query's first question, if it has one; rcode NOERROR; no records.
Bytes replySkeleton(const Message& query);

// The failure reply: the skeleton with rcode SERVFAIL.
Bytes failureReply(const Message& query);

// A reply of just a header: QR set, the given ID, opcode and rcode, every count zero.
Bytes headerOnlyReply(uint16_t id, uint8_t opcode, uint8_t rcode);
// FORMERR for a message that was refused before it could be understood: opcode QUERY.
inline Bytes formErrReply(uint16_t id) { return headerOnlyReply(id, opcode::kQuery, rcode::kFormErr); }
inline Bytes notImpReply(uint16_t id, uint8_t op) { return headerOnlyReply(id, op, rcode::kNotImp); }

// A query for a name (text form) and type, class IN, RD set.
Result<Bytes> buildQuery(std::string_view name, uint16_t qtype, uint16_t id);
// The same with an ID from the cryptographic random source.
Result<Bytes> buildQuery(std::string_view name, uint16_t qtype);

// Builds an answer on top of the reply skeleton of a query. Records added with addA/addAAAA are
// owned by the question's name (a compression pointer to it).
class ReplyBuilder {
 public:
  explicit ReplyBuilder(const Message& query);

  ReplyBuilder& setRcode(uint8_t rcode);
  ReplyBuilder& setFlag(uint16_t bit, bool on);
  ReplyBuilder& addA(uint32_t ttl, const std::array<uint8_t, 4>& addr);
  ReplyBuilder& addAAAA(uint32_t ttl, const std::array<uint8_t, 16>& addr);
  // A record with its own owner name in text form, into the given section. Records must be added
  // in section order (answers, then authority, then additional).
  Error addRecord(Section section, std::string_view owner, uint16_t type, uint16_t klass,
                  uint32_t ttl, std::span<const uint8_t> rdata);

  Bytes finish() &&;

 private:
  void appendRecord(std::span<const uint8_t> ownerWire, Section section, uint16_t type,
                    uint16_t klass, uint32_t ttl, std::span<const uint8_t> rdata);
  Bytes out_;
  bool hasQuestion_ = false;
};

// The message re-encoded without compression: header as it was, each question and record with its
// names (and the names inside the data of the types that carry them) written out in full. A
// message whose names lean hard on compression can unpack to more than 65535 bytes, which no
// longer fits a DNS message (nor a record's 16-bit data length); check the size before use.
Bytes pack(const Message& m);

}  // namespace vorel::dns
