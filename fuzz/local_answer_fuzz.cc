// Fuzzes what the tray and the command line read from 127.0.0.1:8453, where any local program may
// be listening: the status record, the pair and pause answers and a refusal, every decoder given the
// same bytes. A record that decodes must encode (as the agent writes it) to text that decodes to the
// same record and encodes to the same text again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "local/records.h"

namespace {

using namespace vorel;
using fuzz::require;

template <typename Record, typename Decode>
void checkRecord(std::string_view text, Decode decode) {
  auto encode = [](const Record& r) { return toJSON(r); };
  if (auto encoded = fuzz::checkRoundTrip<Record>(text, decode, encode)) {
    require(encoded->starts_with("{") && encoded->ends_with("}\n"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  checkRecord<Status>(text, decodeStatus);
  checkRecord<PairResponse>(text, decodePairResponse);
  checkRecord<PauseResponse>(text, decodePauseResponse);
  if (auto refusal = decodeLocalError(text)) {
    const LocalError& e = **refusal;
    require(e.text() == e.Message);
    auto again = decodeLocalError(toJSON(e));
    require(again.ok() && (*again)->Reason == e.Reason && (*again)->Message == e.Message);
  }
  return 0;
}
