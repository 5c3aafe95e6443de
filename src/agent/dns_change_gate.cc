#include "agent/dns_change_gate.h"

namespace vorel {

DnsChangeGate::Pass DnsChangeGate::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  ++out_;
  return Pass(this, [](void* gate) { static_cast<DnsChangeGate*>(gate)->leave(); });
}

void DnsChangeGate::leave() {
  std::shared_ptr<OneShot> drained;
  {
    std::lock_guard lock(mu_);
    if (--out_ == 0 && closed_) drained = drained_;
  }
  if (drained) drained->release();
}

std::shared_ptr<OneShot> DnsChangeGate::close() {
  bool none;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    none = out_ == 0;
  }
  if (none) drained_->release();
  return drained_;
}

}  // namespace vorel
