// Parsing JSON from outside with a bound on how deep it nests. nlohmann's parser builds the whole
// value before its caller sees any of it: 1 MiB of nothing but brackets costs some 80 MB and over
// a second (at -O2) only to be refused as the wrong shape. A depth callback refuses such text as it
// is read, at the first value past the bound. Every reader of the service's answers, the update
// manifest and the local API's records parses through here; their real forms nest three levels at
// most. (The configuration file keeps a callback of its own: it shows the parser's own messages.)
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace vorel {

enum class JsonFault {
  kNone,
  kNotJson,  // not one JSON value (white space around it allowed)
  kTooDeep,  // holds a value inside more than `maxDepth` containers
};

template <typename Json>
struct ParsedJson {
  Json value;  // discarded (`is_discarded()`) unless `fault` is kNone
  JsonFault fault = JsonFault::kNone;
};

// The whole of `text` as one JSON value of type `Json` (nlohmann::json or ordered_json). nlohmann
// counts the containers open around each value, the top value's own included: with a bound of 32,
// an object holding 32 nested empty arrays reads, while a number inside the innermost of them, or
// a 33rd array, does not.
template <typename Json = nlohmann::json>
ParsedJson<Json> parseJsonWithin(std::string_view text, int maxDepth) {
  struct TooDeep {};
  ParsedJson<Json> out;
  try {
    out.value = Json::parse(
        text,
        [maxDepth](int depth, typename Json::parse_event_t, Json&) {
          if (depth > maxDepth) throw TooDeep{};
          return true;
        },
        /*allow_exceptions=*/false);
  } catch (const TooDeep&) {
    out.value = Json(Json::value_t::discarded);
    out.fault = JsonFault::kTooDeep;
    return out;
  }
  if (out.value.is_discarded()) out.fault = JsonFault::kNotJson;
  return out;
}

}  // namespace vorel
