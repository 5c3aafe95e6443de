#include "devservice/service.h"

#include "base/text.h"
#include "devservice/api.h"
#include "devservice/doh.h"

namespace vorel::devservice {

std::string Catalog::sentinelName() const {
  std::string h = toLower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  return "is-vorel." + h + ".";
}

bool isServicePath(std::string_view path) { return path.substr(0, 4) == "/v1/"; }

ServiceOutcome handleService(const HttpRequest& request, Service& service) {
  std::string_view path = request.path();
  if (!isServicePath(path)) return {reasonResponse(404, "not_found"), {}, "no such path"};
  std::string_view rest = path.substr(4);
  // "/v1/<uuid>" is DoH; every longer path is the JSON API.
  const bool doh = !rest.empty() && rest.find('/') == std::string_view::npos;
  const Faults faults = service.store.faults();
  if (doh) {
    service.store.countDoH(std::string(rest));
    if (faults.dohStatus) return {emptyResponse(faults.dohStatus), {}, "fault: doh_status"};
    return handleDoH(request, std::string(rest), service);
  }
  service.store.countApi(request.header("X-Vorel-Device"));
  if (faults.apiStatus) return {emptyResponse(faults.apiStatus), {}, "fault: api_status"};
  HttpResponse response = handleApi(request, service);
  // The body is the most telling note for an API answer; a long one (a week of buckets) is cut.
  constexpr size_t kNoteLimit = 160;
  std::string note = "api";
  if (!response.body.empty()) note += " " + response.body.substr(0, kNoteLimit);
  if (response.body.size() > kNoteLimit) note += "…";
  return {std::move(response), {}, std::move(note)};
}

}  // namespace vorel::devservice
