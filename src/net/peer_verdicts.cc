#include "net/peer_verdicts.h"

#include <algorithm>

namespace vorel::net {

bool PeerVerdicts::verified(std::string_view host, std::string_view certificate, Clock::time_point now) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return now - e.at < settings_.life && now >= e.at && e.host == host && e.certificate == certificate;
  });
}

void PeerVerdicts::remember(std::string_view host, std::string_view certificate, Clock::time_point now) {
  std::erase_if(entries_, [&](const Entry& e) { return e.host == host && e.certificate == certificate; });
  entries_.push_back({std::string(host), std::string(certificate), now});
  while (entries_.size() > settings_.most) entries_.pop_front();
}

}  // namespace vorel::net
