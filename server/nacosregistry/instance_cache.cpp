/*
 * Answers where a service is from a weighted list in memory, and puts the question to the caller's
 * own function when that list is empty. The thread alternates between Refresh and a wait; Refresh
 * swaps each result into choice_, where Locate picks and Failed marks. mu_ covers the list and the
 * read order, runMu_ the thread's start and stop flag, and no method holds both.
 */
#include "server/nacosregistry/instance_cache.hpp"

#include "server/logger/logger.hpp"
#include "server/utils/url.hpp"

namespace vorn::nacosregistry {

InstanceCache::InstanceCache(std::string service, Source source, std::chrono::milliseconds period)
    : service_(std::move(service)),
      source_(std::move(source)),
      period_(period.count() > 0 ? period : std::chrono::milliseconds(10000)) {}

InstanceCache::~InstanceCache() { Stop(); }

void InstanceCache::Start() {
  std::lock_guard lock(runMu_);
  if (thread_.joinable() || stop_) return;
  thread_ = std::thread([this] { run(); });
}

void InstanceCache::Stop() {
  {
    std::lock_guard lock(runMu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined with runMu_ released, because run() must take it again to see stop_ and end.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void InstanceCache::run() {
  std::unique_lock lock(runMu_);
  while (!stop_) {
    lock.unlock();
    Refresh();
    lock.lock();
    // The predicate is tested before sleeping, so a stop signalled during Refresh is not missed.
    cv_.wait_for(lock, period_, [this] { return stop_; });
  }
}

void InstanceCache::Refresh() {
  uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    ticket = ++readsStarted_;
  }
  auto list = source_();  // no lock held: other callers keep choosing from the list they have
  std::vector<KeptInstance> kept;
  if (list) {
    for (const auto& in : *list)
      kept.push_back(KeptInstance{utils::url::JoinHostPort(in.Ip, std::to_string(in.Port)), in.Weight});
  }
  bool failedNow = false, recovered = false;
  {
    std::lock_guard lock(mu_);
    // If read 2 finishes before read 1, readApplied_ is 2 and ticket 1 is dropped here.
    if (ticket < readApplied_) return;  // a later read has already been applied
    readApplied_ = ticket;
    // Runs for a failed read too: kept is then empty, and the new generation makes late failure
    // reports about the old list harmless.
    choice_.Replace(std::move(kept));
    failedNow = !list && !lastReadFailed_;
    recovered = list && lastReadFailed_;
    lastReadFailed_ = !list;
  }
  // Told once when the reads start failing and once when they succeed again.
  if (failedNow) {
    logger::Warn("instances of %s not kept, callers ask the center: %s", service_.c_str(),
                 list.error().text().c_str());
  } else if (recovered) {
    logger::Info("instances of %s kept again: %zu", service_.c_str(), list->size());
  }
}

Result<ChosenInstance> InstanceCache::Locate(const Ask& ask) const {
  {
    std::lock_guard lock(mu_);
    if (auto chosen = choice_.Pick(RandomBelow)) return *chosen;
  }
  auto addr = ask();
  if (!addr) return addr.error();
  return ChosenInstance{std::move(*addr), 0};
}

void InstanceCache::Failed(const ChosenInstance& chosen, const vorn::Error& err) {
  if (chosen.Generation == 0) return;
  bool left = false;
  {
    std::lock_guard lock(mu_);
    left = choice_.MarkFailed(chosen);
  }
  if (left) {
    logger::Warn("instance %s of %s left out until the next refresh: %s", chosen.Addr.c_str(), service_.c_str(),
                 err.text().c_str());
  }
}

}  // namespace vorn::nacosregistry
