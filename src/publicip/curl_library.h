// libcurl, loaded when the first public-IP lookup needs it rather than at program start:
// the library and the TLS, Kerberos, LDAP and SSH libraries it pulls in cost every start
// of the programs a few milliseconds and megabytes though most requests never fetch
// anything. The functions are looked up once per process and stay loaded; thread-safe.
#pragma once

#include <curl/curl.h>

#include "base/errors.h"

namespace trelvik::publicip {

// The libcurl calls the fetcher makes.
struct CurlLibrary {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
};

// The process's libcurl (libcurl.so.4), loaded and initialised on the first call; every
// later call returns the same outcome. "failed to load libcurl: ..." when it is missing.
Result<const CurlLibrary*> Curl();

// Loads `soname` and looks up the calls, without global initialisation (tests).
Result<CurlLibrary> loadCurlLibrary(const char* soname);

}  // namespace trelvik::publicip
