// The default lookups (reverse names, TXT records): one c-ares channel per lookup, driven
// by poll() on the calling thread until the answer arrives or the context ends. When the
// context ends the query is cancelled and the channel destroyed, so no thread or socket is
// left waiting behind a deadline.
#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <memory>

#include "reversedns/asn.h"
#include "reversedns/reversedns.h"

namespace trelvik::reversedns {
namespace {

struct lookupState {
  bool done = false;
  int status = ARES_SUCCESS;
  Names names;
};

void onHost(void* arg, int status, int /*timeouts*/, hostent* host) {
  auto* st = static_cast<lookupState*>(arg);
  st->done = true;
  st->status = status;
  if (status != ARES_SUCCESS || host == nullptr) return;
  // Fully qualified, each name once: c-ares lists the PTR name both as the host name and
  // among the aliases.
  auto add = [st](std::string n) {
    if (!n.empty() && n.back() != '.') n += '.';
    if (std::find(st->names.begin(), st->names.end(), n) == st->names.end()) {
      st->names.push_back(std::move(n));
    }
  };
  if (host->h_name) add(host->h_name);
  for (char** a = host->h_aliases; a && *a; ++a) add(*a);
}

Error aresError(int status) { return errors::New(ares_strerror(status)); }

// c-ares is set up by the first lookup, not when the program loads: most requests never
// ask for names. Thread-safe (one initialisation whoever comes first); a failure is kept
// and every lookup reports it.
Result<void> initCares() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  if (status == ARES_SUCCESS) return {};
  return Fail(errors::New(fmt::format("failed to initialise c-ares: {}", ares_strerror(status))));
}

// Runs the channel's queries until `done` is set (by their callback) or `ctx` ends, which
// cancels them.
Result<void> drive(ares_channel channel, const ContextPtr& ctx, const bool& done) {
  while (!done) {
    if (ctx->Done()) {
      ares_cancel(channel);
      return Fail(*ctx->Err());
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int mask = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) ev |= POLLOUT;
      if (ev == 0) continue;
      fds[n++] = pollfd{socks[i], ev, 0};
    }
    // Wake for the resolver's own retry timer, the context's deadline, or at least every
    // 100 ms to notice a cancellation.
    timeval tv{0, 100'000};
    timeval maxtv = tv;
    ares_timeout(channel, &maxtv, &tv);
    int waitMs = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    if (auto dl = ctx->Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *dl - std::chrono::steady_clock::now());
      waitMs = std::clamp<int>(static_cast<int>(left.count()), 0, waitMs);
    }
    int r = ::poll(fds, n, waitMs);
    if (r < 0 && errno != EINTR) return Fail(errors::FromErrno("poll"));
    if (r <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timers only
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      ares_socket_t rd =
          (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t wr = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
      if (rd != ARES_SOCKET_BAD || wr != ARES_SOCKET_BAD) ares_process_fd(channel, rd, wr);
    }
  }
  return {};
}

// A channel for one lookup, through `servers` when given; destroyed with the object,
// which runs pending callbacks with ARES_EDESTRUCTION.
class channel {
 public:
  static Result<std::unique_ptr<channel>> Open(const std::string& servers) {
    auto c = std::unique_ptr<channel>(new channel());
    ares_options opts{};
    opts.flags = ARES_FLAG_STAYOPEN;
    if (int s = ares_init_options(&c->c_, &opts, ARES_OPT_FLAGS); s != ARES_SUCCESS) {
      c->c_ = nullptr;
      return Fail(aresError(s));
    }
    if (!servers.empty()) {
      if (int s = ares_set_servers_ports_csv(c->c_, servers.c_str()); s != ARES_SUCCESS) {
        return Fail(aresError(s));
      }
    }
    return c;
  }
  channel(const channel&) = delete;
  channel& operator=(const channel&) = delete;
  ~channel() {
    if (c_ != nullptr) ares_destroy(c_);
  }
  ares_channel Get() const { return c_; }

 private:
  channel() = default;
  ares_channel c_ = nullptr;
};

struct txtState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> records;
};

// Each TXT record of the answer as one text, its character strings joined.
void onTXT(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* st = static_cast<txtState*>(arg);
  st->done = true;
  st->status = status;
  if (status != ARES_SUCCESS) return;
  ares_txt_ext* txt = nullptr;
  if (int s = ares_parse_txt_reply_ext(abuf, alen, &txt); s != ARES_SUCCESS) {
    st->status = s;
    return;
  }
  for (ares_txt_ext* t = txt; t != nullptr; t = t->next) {
    std::string part(reinterpret_cast<const char*>(t->txt), t->length);
    if (t->record_start || st->records.empty()) {
      st->records.push_back(std::move(part));
    } else {
      st->records.back() += part;
    }
  }
  ares_free_data(txt);
}

}  // namespace

Result<Names> lookupAddrCares(const ContextPtr& ctx, const std::string& addr) {
  return LookupAddrVia(ctx, addr, "");
}

Result<Names> LookupAddrVia(const ContextPtr& ctx, const std::string& addr,
                            const std::string& servers) {
  if (auto init = initCares(); !init) return Fail(init.error());

  auto ip = IPAddr::Parse(addr);
  if (!ip) return Fail(ip.error());
  const IPAddr a = ip->Unmap();
  const auto bytes = a.AsSlice();

  auto ch = channel::Open(servers);
  if (!ch) return Fail(ch.error());
  lookupState st;
  ares_gethostbyaddr((*ch)->Get(), bytes.data(), static_cast<int>(bytes.size()),
                     a.Is4() ? AF_INET : AF_INET6, onHost, &st);

  if (auto ok = drive((*ch)->Get(), ctx, st.done); !ok) return Fail(ok.error());
  if (st.status != ARES_SUCCESS) {
    return Fail(errors::New(fmt::format("lookup {}: {}", addr, ares_strerror(st.status))));
  }
  return st.names;
}

Result<std::vector<std::string>> LookupTXTVia(const ContextPtr& ctx, const std::string& name,
                                              const std::string& servers) {
  if (auto init = initCares(); !init) return Fail(init.error());
  txtState st;  // outlives the channel, whose end may still call back
  auto ch = channel::Open(servers);
  if (!ch) return Fail(ch.error());
  ares_query((*ch)->Get(), name.c_str(), ns_c_in, ns_t_txt, onTXT, &st);
  if (auto ok = drive((*ch)->Get(), ctx, st.done); !ok) return Fail(ok.error());
  if (st.status != ARES_SUCCESS) {
    return Fail(errors::New(fmt::format("lookup {}: {}", name, ares_strerror(st.status))));
  }
  return st.records;
}

Result<std::vector<std::string>> lookupTXTCares(const ContextPtr& ctx, const std::string& name) {
  return LookupTXTVia(ctx, name, "");
}

}  // namespace trelvik::reversedns
