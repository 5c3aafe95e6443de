#include "devservice/service.h"

#include "base/log.h"
#include "base/text.h"
#include "devservice/api.h"
#include "devservice/contract.h"
#include "devservice/doh.h"

namespace vorel::devservice {

std::string Catalog::hostName() const {
  std::string h = toLower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h + ".";
}

std::string Catalog::sentinelName() const {
  const std::string h = hostName();
  return "is-vorel." + (h == "." ? "" : h);
}

bool isServicePath(std::string_view path) { return path.substr(0, 4) == "/v1/"; }

bool isDoHPath(std::string_view path) {
  if (!isServicePath(path)) return false;
  std::string_view rest = path.substr(4);
  return !rest.empty() && rest.find('/') == std::string_view::npos;
}

void checkContract(const HttpRequest& request, Store& store) {
  std::vector<std::string> breaches = contractBreaches(request);
  for (const std::string& b : breaches) logf("[devservice] contract breach: {}", b);
  store.recordBreaches(breaches);
}

ServiceOutcome handleService(const HttpRequest& request, Service& service) {
  std::string_view path = request.path();
  if (!isServicePath(path)) return {reasonResponse(404, "not_found"), {}, "no such path"};
  // Before the faults: a request answered with an injected status was still sent, and sent wrong.
  checkContract(request, service.store);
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
