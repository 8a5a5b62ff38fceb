/*
 * Keeps one process-wide map from text keys to values with an expiry time. The template in the
 * header calls detail::get, fetches on a miss and calls detail::set; both reach the single store
 * that theStore() creates on first use. A background thread deletes expired entries, and mu_
 * guards the map and the replaceable clock that expiry is measured with.
 */
#include "cache/cache.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "log/log.h"

namespace trelvik::cache {
namespace {

struct entry {
  std::any value;
  SteadyTime expires;
};

class store {
 public:
  store() {
    // The sweep thread is started with the store; if it cannot be, expired entries are
    // still never returned, only kept until overwritten.
    try {
      sweeper_ = std::jthread([this](std::stop_token st) { sweepLoop(st); });
    } catch (const std::system_error& e) {
      log::Warnf("expiring cache: cannot start the sweep: {}", e.what());
    }
  }

  SteadyTime now() {
    std::lock_guard lock(mu_);
    return clock_ ? clock_() : std::chrono::steady_clock::now();
  }

  std::optional<std::any> get(const std::string& key) {
    // now() takes mu_ itself and the mutex is not recursive, so the time has to be read before the
    // lock below.
    const SteadyTime t = now();
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    // An entry is gone at the very moment it expires: stored at 0 s for 60 s, it is returned at 59
    // s but not at 60 s. It is not erased here, so it still counts in size().
    if (it == entries_.end() || it->second.expires <= t) return std::nullopt;
    return it->second.value;
  }

  void set(const std::string& key, std::any value, Duration expiry) {
    const SteadyTime t = now();
    std::lock_guard lock(mu_);
    entries_[key] = entry{std::move(value), t + expiry};
  }

  void sweep() {
    const SteadyTime t = now();
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [t](const auto& kv) { return kv.second.expires <= t; });
  }

  size_t size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

  void setClock(std::function<SteadyTime()> c) {
    std::lock_guard lock(mu_);
    clock_ = std::move(c);
  }

  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  void sweepLoop(std::stop_token st) {
    std::unique_lock lock(stopMu_);
    while (!st.stop_requested()) {
      // The predicate never holds, so a stray wake-up does not trigger a sweep: only the 30 s
      // timeout or a stop request ends the wait.
      stopCv_.wait_for(lock, st, std::chrono::seconds(30), [] { return false; });
      if (st.stop_requested()) break;
      sweep();
    }
  }

  std::mutex mu_;
  std::unordered_map<std::string, entry> entries_;  // guarded by mu_
  std::function<SteadyTime()> clock_;               // guarded by mu_
  std::mutex stopMu_;
  std::condition_variable_any stopCv_;
  // Last: its destructor asks the loop to stop (waking the wait) and joins it first.
  std::jthread sweeper_;
};

store& theStore() {
  static store s;
  return s;
}

}  // namespace

namespace detail {
std::optional<std::any> get(const std::string& key) { return theStore().get(key); }
void set(const std::string& key, std::any value, Duration expiry) { theStore().set(key, std::move(value), expiry); }
}  // namespace detail

size_t Size() { return theStore().size(); }
void Sweep() { theStore().sweep(); }
void internal::SetClock(std::function<SteadyTime()> now) { theStore().setClock(std::move(now)); }
void internal::Clear() { theStore().clear(); }

}  // namespace trelvik::cache
