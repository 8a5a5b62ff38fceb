// The process-wide expiring cache shared by every request: text keys, values of any
// kind (each key always holds one kind), an expiry per entry. Expired entries are never
// returned and a background sweep deletes them every 30 seconds; failures are never
// cached. Safe from any thread; fetch operations run outside the cache's lock.
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/errors.h"

namespace trelvik::cache {

namespace detail {
std::optional<std::any> get(const std::string& key);
void set(const std::string& key, std::any value, Duration expiry);
}  // namespace detail

// The unexpired value under `key`, or else the value `fetch` returns, stored for
// `expiry`. A failed fetch stores nothing. Concurrent misses each fetch; the last store
// wins.
template <typename T>
Result<T> GetWithExpiration(const std::string& key, const std::function<Result<T>()>& fetch, Duration expiry) {
  if (auto hit = detail::get(key)) {
    if (const T* v = std::any_cast<T>(&*hit)) return *v;
  }
  Result<T> fetched = fetch();
  if (fetched) detail::set(key, *fetched, expiry);
  return fetched;
}

// Number of entries held, expired ones not yet swept included.
size_t Size();

// Removes entries whose expiry has passed; the sweep calls it every 30 seconds.
void Sweep();

namespace internal {
// The way in for the test-only trelvik_cache_testing (cache/testing.h); shipping code
// calls neither. SetClock: the time source for expiry (nullptr restores the steady
// clock). Clear: drops every entry.
void SetClock(std::function<SteadyTime()> now);
void Clear();
}  // namespace internal

}  // namespace trelvik::cache
