#include "dns/rdata.h"

#include "dns/wire.h"

namespace vorel::dns {

const Field* rdataLayout(uint16_t t) {
  using F = Field;
  static constexpr F kOneName[] = {F::kName, F::kEnd};
  static constexpr F kTwoNames[] = {F::kName, F::kName, F::kEnd};
  static constexpr F kSoa[] = {F::kName, F::kName, F::kFixed20, F::kEnd};
  static constexpr F kPrefName[] = {F::kFixed2, F::kName, F::kEnd};
  static constexpr F kPx[] = {F::kFixed2, F::kName, F::kName, F::kEnd};
  static constexpr F kSrv[] = {F::kFixed6, F::kName, F::kEnd};
  static constexpr F kNaptr[] = {F::kFixed4, F::kCharString, F::kCharString, F::kCharString, F::kName, F::kEnd};
  static constexpr F kSig[] = {F::kFixed18, F::kName, F::kRest, F::kEnd};
  static constexpr F kNameRest[] = {F::kName, F::kRest, F::kEnd};
  static constexpr F kA[] = {F::kFixed4, F::kEnd};
  static constexpr F kAaaa[] = {F::kFixed16, F::kEnd};
  switch (t) {
    case type::kA: return kA;
    case type::kAAAA: return kAaaa;
    case type::kNS: case type::kMD: case type::kMF: case type::kCNAME: case type::kMB:
    case type::kMG: case type::kMR: case type::kPTR: case type::kDNAME:
      return kOneName;
    case type::kSOA: return kSoa;
    case type::kMINFO: case type::kRP: return kTwoNames;
    case type::kMX: case type::kAFSDB: case type::kRT: case type::kKX: return kPrefName;
    case type::kPX: return kPx;
    case type::kSRV: return kSrv;
    case type::kNAPTR: return kNaptr;
    case type::kSIG: case type::kRRSIG: return kSig;
    case type::kNXT: case type::kNSEC: return kNameRest;
    default: return nullptr;
  }
}

}  // namespace vorel::dns
