// The layout of record data for the types whose data holds domain names (which senders may
// compress, RFC 3597 section 4) or has a fixed size. Everything else is opaque bytes.
#pragma once

#include <cstdint>
#include <span>

namespace vorel::dns {

enum class Field : uint8_t { kEnd, kName, kFixed2, kFixed4, kFixed6, kFixed16, kFixed18, kFixed20, kCharString, kRest };

// The fields of a type's data in order, ended by kEnd; kRest takes whatever is left. Returns
// nullptr for opaque types.
const Field* rdataLayout(uint16_t type);

// Size of a fixed field, 0 for the others.
inline size_t fixedSize(Field f) {
  switch (f) {
    case Field::kFixed2: return 2;
    case Field::kFixed4: return 4;
    case Field::kFixed6: return 6;
    case Field::kFixed16: return 16;
    case Field::kFixed18: return 18;
    case Field::kFixed20: return 20;
    default: return 0;
  }
}

}  // namespace vorel::dns
