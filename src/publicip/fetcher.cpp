/*
 * Finds the machine's public IP address by asking web services that answer with it as plain text.
 * GetIP goes through a cache, and its fetch function tries the endpoints in order until one gives
 * an address. Each endpoint has its own retry loop with randomised waits and a two-second limit
 * around single HTTP requests. An attempt's error carries a permanent flag, which decides whether
 * the same endpoint is tried again or the next one gets its turn.
 */
#include <random>

#include "cache/cache.h"
#include "log/log.h"
#include "publicip/curl_library.h"
#include "publicip/publicip.h"

namespace trelvik::publicip {
namespace {

// Carries the function table because easy_cleanup is reachable only through it, not as a linked
// symbol.
struct curlDeleter {
  const CurlLibrary* lib;
  void operator()(CURL* c) const { lib->easy_cleanup(c); }
};

// May run several times for one answer, so it appends. Returning any other count than the one
// received would make libcurl fail the transfer.
size_t appendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Keeps the last status line's reason phrase ("Not Found"); redirects bring several.
size_t keepReason(char* data, size_t size, size_t n, void* out) {
  // libcurl does not null-terminate header data, so the length has to come from the arguments.
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto* reason = static_cast<std::string*>(out);
    reason->clear();
    size_t sp1 = line.find(' ');
    // A missing first space is passed on as npos, since npos + 1 would wrap to 0 and search from
    // the start.
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // For "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the text from 13 on is kept.
    if (sp2 != std::string_view::npos) *reason = std::string(line.substr(sp2 + 1));
    while (!reason->empty() && (reason->back() == '\r' || reason->back() == '\n'))
      reason->pop_back();
  }
  return size * n;
}

// "404 Not Found": the code and its reason, the standard one when the answer had none
// (HTTP/2 carries no reason phrase).
std::string statusText(long code, std::string reason) {
  if (reason.empty()) {
    static const std::pair<long, const char*> kReasons[] = {
        {400, "Bad Request"}, {401, "Unauthorized"},       {403, "Forbidden"},
        {404, "Not Found"},   {405, "Method Not Allowed"}, {408, "Request Timeout"},
        {410, "Gone"},        {429, "Too Many Requests"},
    };
    for (const auto& [c, r] : kReasons) {
      if (c == code) reason = r;
    }
  }
  // A code outside the table without a reason is given as the bare number, such as "418".
  return reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
}

// Aborts the transfer once the context has ended.
int abortWhenDone(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl abort, and easy_perform then reports an error.
  return static_cast<const Context*>(ctx)->Done() ? 1 : 0;
}

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  // Blank input must leave here, because the length below is computed from two valid positions.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Draws a wait around the current interval, then grows the interval for the next call. With 500
// ms, a factor of 0.5 and a multiplier of 1.5, the wait lies between 250 and 750 ms and the next
// interval is 750 ms, if the maximum allows it. The cap applies to the interval, so a randomised
// wait can exceed it.
Duration backoff::Next() {
  // One generator per thread, so drawing needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const double i = static_cast<double>(interval_.count());
  const double delta = p_.RandomizationFactor * i;
  std::uniform_real_distribution<double> pick(i - delta, i + delta + 1);
  const Duration wait(static_cast<int64_t>(pick(rng)));
  const double grown = i * p_.Multiplier;
  // Compared as doubles before the cast, so a huge product becomes the maximum instead of
  // overflowing the integer.
  interval_ = grown >= static_cast<double>(p_.MaxInterval.count())
                  ? p_.MaxInterval
                  : Duration(static_cast<int64_t>(grown));
  return wait;
}

HttpClient buildHttpClient() { return HttpClient{}; }

const std::vector<std::string>& DefaultEndpoints() {
  static const std::vector<std::string> endpoints = {
      "https://api.ipify.org/", "https://icanhazip.com/", "https://checkip.amazonaws.com/",
      "https://4.ident.me/",    "https://ifconfig.me/ip",
  };
  return endpoints;
}

std::unique_ptr<PublicIPFetcher> NewPublicIPFetcher() {
  return std::make_unique<PublicIPFetcher>(buildHttpClient(), BackoffPolicy{}, DefaultEndpoints());
}

// Makes one request and parses the body as an address. Failures of the transfer itself are marked
// retryable; the others are permanent.
std::expected<IPAddr, attemptError> handleRequest(const ContextPtr& ctx, const HttpClient& client,
                                                  const std::string& url) {
  auto loaded = Curl();
  // Permanent because Curl() would give the same outcome on a retry.
  if (!loaded) return std::unexpected(attemptError{loaded.error(), true});
  const CurlLibrary& lib = **loaded;
  std::unique_ptr<CURL, curlDeleter> curl(lib.easy_init(), curlDeleter{&lib});
  if (!curl)
    return std::unexpected(
        attemptError{errors::New("failed to create new request: out of memory"), true});
  // The handle stores raw pointers to these buffers, so they must stay alive until easy_perform
  // has returned.
  std::string body, reason;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  lib.easy_setopt(c, CURLOPT_URL, url.c_str());
  lib.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Connecting over IPv4 only makes the service see, and report, an IPv4 address.
  lib.easy_setopt(c, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // Keeps libcurl from using signals for time-outs, which is unsafe in a program with several
  // threads.
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &body);
  lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, keepReason);
  lib.easy_setopt(c, CURLOPT_HEADERDATA, &reason);
  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Progress reporting is off by default, and abortWhenDone would then never be called.
  lib.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, abortWhenDone);
  lib.easy_setopt(c, CURLOPT_XFERINFODATA, ctx.get());
  if (!client.CABundle.empty()) lib.easy_setopt(c, CURLOPT_CAINFO, client.CABundle.c_str());
  if (auto dl = ctx->Deadline()) {
    // The progress callback may come late; the time-out makes the deadline exact.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *dl - std::chrono::steady_clock::now());
    // libcurl reads 0 as no time-out, so a deadline already passed or under a millisecond away
    // becomes 1 ms.
    lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));
  }

  const CURLcode rc = lib.easy_perform(c);
  long status = 0;
  // Stays 0 when no response arrived, which the error branch uses to tell a failed fetch from a
  // broken-off body.
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : lib.easy_strerror(rc);
    // An answer had started: the body could not be read whole.
    const char* what = status > 0 ? "failed to read content: " : "failed to fetch req: ";
    return std::unexpected(attemptError{errors::New(what + why), false});
  }
  if (status >= 400 && status <= 499) {
    return std::unexpected(
        attemptError{errors::New("client error: " + statusText(status, reason)), true});
  }
  const std::string text = trimSpace(body);
  auto ip = IPAddr::Parse(text);
  // An address with a zone, such as fe80::1%eth0, has meaning only on one host and is refused.
  if (!ip || !ip->Zone().empty()) {
    return std::unexpected(attemptError{errors::New("IP address not valid: " + text), true});
  }
  return IPAddr::From16(ip->As16());
}

Result<IPAddr> getPublicIPUsingIPChecker(const ContextPtr& ctx, const HttpClient& client,
                                         const BackoffPolicy& policy, const std::string& url) {
  // The two seconds cover all attempts and waits for this endpoint together, not each request.
  auto [dctx, cancel] = WithTimeout(ctx, 2s);
  CancelGuard guard(cancel);
  backoff b(policy);
  const auto start = std::chrono::steady_clock::now();
  std::optional<Error> last;
  while (true) {
    auto got = handleRequest(dctx, client, url);
    if (got) return *got;
    last = got.error().err;
    if (got.error().permanent) break;
    // Checked after the attempt so that the context's own error replaces libcurl's message about
    // an aborted transfer.
    if (dctx->Done()) {
      last = *dctx->Err();
      break;
    }
    const Duration wait = b.Next();
    // Gives up before sleeping if the wait would end beyond the limit: with 900 ms elapsed, a 200
    // ms wait and a 1 s limit, it stops now.
    if (std::chrono::steady_clock::now() - start + wait > policy.MaxElapsedTime) break;
    if (dctx->WaitFor(wait)) {
      last = *dctx->Err();
      break;
    }
  }
  // Each way out of the loop by break comes after last was set, so it holds a value here.
  return Fail(errors::New("backoff retry error: " + last->Message()));
}

Result<IPAddr> GetPublicIP(const ContextPtr& ctx, const HttpClient& client,
                           const BackoffPolicy& policy, const std::vector<std::string>& endpoints) {
  // Without the HTTPS client no service can answer: say so instead of "no IP found".
  if (auto lib = Curl(); !lib) return Fail(lib.error());
  // Order is priority: a later endpoint is asked only after the earlier ones failed, and each can
  // take up to two seconds.
  for (const auto& url : endpoints) {
    auto ip = getPublicIPUsingIPChecker(ctx, client, policy, url);
    if (ip) return ip;
    log::Debugf("error fetching: {}, {}\n", url, ip.error().Message());
  }
  return Fail(errors::New("no IP found"));
}

Result<IPAddr> PublicIPFetcher::GetIP(const ContextPtr& ctx) {
  // Captures by reference, so it may run only while this GetIP call and its context argument are
  // alive.
  std::function<Result<IPAddr>()> fetch = [&]() -> Result<IPAddr> {
    auto ip = GetPublicIP(ctx, client_, backoffPolicy_, endpoints_);
    if (ip) log::Debugf("Public IP fetched: {}", ip->Unmap().String());
    return ip;
  };
  // The key is fixed, so fetchers with different endpoints or policies share one entry.
  return cache::GetWithExpiration<IPAddr>("source_public_ip", fetch, 2h);
}

}  // namespace trelvik::publicip
