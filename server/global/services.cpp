#include "server/global/services.hpp"

namespace vorn::global {

void ConfigChanges::Subscribe(Subscriber s) {
  std::lock_guard lock(mu_);
  subscribers_.push_back(std::move(s));
}

vorn::Error ConfigChanges::Publish(const config::RemoteConfig& before, const config::RemoteConfig& after) const {
  std::vector<Subscriber> subscribers;
  {
    std::lock_guard lock(mu_);
    subscribers = subscribers_;
  }
  for (const auto& s : subscribers) {
    if (auto err = s(before, after)) return err;
  }
  return {};
}

Services& Shared() {
  // Never destroyed: threads may still read it while the process ends.
  static Services* services = new Services;
  return *services;
}

}  // namespace vorn::global
