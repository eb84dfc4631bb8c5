// libcurl's functions, opened with the first download. libcurl brings a
// long tail of libraries (TLS, Kerberos, LDAP, SSH, HTTP/2, IDN, ...) that
// every start would otherwise map and relocate before the window appears,
// although only a model download uses it.
//
//   const CurlApi* curl = curl_api();   // nullptr: see curl_load_error()
//   CURL* c = curl->curl_easy_init();
#pragma once

// The type-checking wrappers are macros named like the functions, which
// calls through the table cannot go through.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <string>

#include "base/shared_library.h"

namespace brindlemark::download {

#define BM_CURL_FUNCTIONS(X) \
  X(curl_global_init)        \
  X(curl_easy_init)          \
  X(curl_easy_cleanup)       \
  X(curl_easy_setopt)        \
  X(curl_easy_getinfo) X(curl_easy_perform) X(curl_easy_strerror) X(curl_slist_append) X(curl_slist_free_all)

struct CurlApi {
  BM_CURL_FUNCTIONS(BM_FUNCTION_MEMBER)
};

// The functions, loaded once (thread-safe); nullptr when the library or
// one of its functions could not be found.
const CurlApi* curl_api();

// Why curl_api() returned nullptr, in words for the user.
const std::string& curl_load_error();

}  // namespace brindlemark::download
