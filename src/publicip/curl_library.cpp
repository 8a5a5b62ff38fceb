/*
 * Opens libcurl at run time and fills a table of function pointers, so that callers reach the
 * library through the table instead of linking to it. Curl() loads and initialises it once and
 * keeps the outcome, good or bad, in static storage.
 */
#include "publicip/curl_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>
#include <optional>

namespace trelvik::publicip {
namespace {

constexpr const char* kSoname = "libcurl.so.4";

// The symbol `name` of `lib` as a pointer of the type of `fn`; false when it is missing.
template <typename F>
bool lookup(void* lib, const char* name, F& fn) {
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr) return false;
  // dlsym gives an untyped pointer, so the cast relies on the field in CurlLibrary having the
  // exact signature of the named symbol.
  fn = reinterpret_cast<F>(sym);
  return true;
}

}  // namespace

Result<CurlLibrary> loadCurlLibrary(const char* soname) {
  // Never unloaded: transfers may still run on other threads when the process ends.
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* why = ::dlerror();
    return Fail(errors::New(
        fmt::format("failed to load libcurl: {}", why != nullptr ? why : "unknown error")));
  }
  CurlLibrary c{};
  // Stops at the first missing symbol; the partly filled table is then discarded.
  const bool complete = lookup(lib, "curl_global_init", c.global_init) &&
                        lookup(lib, "curl_easy_init", c.easy_init) &&
                        lookup(lib, "curl_easy_cleanup", c.easy_cleanup) &&
                        lookup(lib, "curl_easy_setopt", c.easy_setopt) &&
                        lookup(lib, "curl_easy_perform", c.easy_perform) &&
                        lookup(lib, "curl_easy_getinfo", c.easy_getinfo) &&
                        lookup(lib, "curl_easy_strerror", c.easy_strerror);
  if (!complete) {
    ::dlclose(lib);
    return Fail(
        errors::New(fmt::format("failed to load libcurl: {} lacks the easy interface", soname)));
  }
  return c;
}

Result<const CurlLibrary*> Curl() {
  static std::once_flag once;
  static std::optional<Result<CurlLibrary>> loaded;
  std::call_once(once, [] {
    loaded = loadCurlLibrary(kSoname);
    // Testing the load result first keeps global_init from being called through a table that was
    // never filled.
    if (*loaded && (*loaded)->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      loaded = Fail(errors::New("failed to load libcurl: global initialisation failed"));
    }
  });
  if (!*loaded) return Fail(loaded->error());
  // Points into the static, so the address is the same for each caller and must not be freed.
  return &**loaded;
}

}  // namespace trelvik::publicip
