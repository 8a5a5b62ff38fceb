// Discovery of the host's public IPv4 address through HTTPS echo services (a GET
// answered with the caller's address as text), tried in order with exponential back-off
// and a 2-second limit per service, cached for two hours in the process-wide cache. One
// fetcher serves every request of a process; GetIP is safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/errors.h"
#include "base/ip.h"

namespace trelvik::publicip {

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual Result<IPAddr> GetIP(const ContextPtr& ctx) = 0;
};

// Exponential back-off: waits drawn uniformly from I +- RandomizationFactor*I, I growing
// by Multiplier up to MaxInterval; retrying ends after MaxElapsedTime.
struct BackoffPolicy {
  Duration InitialInterval = 500ms;
  double RandomizationFactor = 0.5;
  double Multiplier = 1.5;
  Duration MaxInterval = 3s;
  Duration MaxElapsedTime = 15min;
};

// The retry state of one sequence of attempts; private to that sequence.
class backoff {
 public:
  explicit backoff(const BackoffPolicy& p) : p_(p), interval_(p.InitialInterval) {}
  // The next wait, and the interval grown for the one after.
  Duration Next();

 private:
  const BackoffPolicy& p_;
  Duration interval_;
};

// HTTPS client settings: connections over IPv4 only, redirects followed, no overall
// time-out of its own (the caller's context bounds each request).
struct HttpClient {
  std::string CABundle;  // empty: the system's trust store
};
HttpClient buildHttpClient();

// The echo services tried by default, in order.
const std::vector<std::string>& DefaultEndpoints();

class PublicIPFetcher : public Fetcher {
 public:
  PublicIPFetcher(HttpClient client, BackoffPolicy policy, std::vector<std::string> endpoints)
      : client_(std::move(client)), backoffPolicy_(policy), endpoints_(std::move(endpoints)) {}
  // The cached address, or one fetched now (and cached for two hours).
  Result<IPAddr> GetIP(const ContextPtr& ctx) override;

 private:
  HttpClient client_;
  BackoffPolicy backoffPolicy_;
  std::vector<std::string> endpoints_;
};

std::unique_ptr<PublicIPFetcher> NewPublicIPFetcher();

// Tries the endpoints in order; the first address wins. "no IP found" when all fail.
Result<IPAddr> GetPublicIP(const ContextPtr& ctx, const HttpClient& client, const BackoffPolicy& policy,
                           const std::vector<std::string>& endpoints);

// One endpoint, retried with back-off for at most 2 seconds.
Result<IPAddr> getPublicIPUsingIPChecker(const ContextPtr& ctx, const HttpClient& client,
                                         const BackoffPolicy& policy, const std::string& url);

// The outcome of one attempt: an address, or an error that may be permanent (retrying
// cannot help: a 4xx answer, a body that is not an address).
struct attemptError {
  Error err;
  bool permanent = false;
};
std::expected<IPAddr, attemptError> handleRequest(const ContextPtr& ctx, const HttpClient& client,
                                                  const std::string& url);

}  // namespace trelvik::publicip
