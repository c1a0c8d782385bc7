#pragma once
// libcurl, loaded on the first HTTP request rather than at exec: Debian's libcurl brings some
// 25 libraries of its own (GnuTLS, LDAP, Kerberos, SSH, RTMP), about 3.8 MB resident and the
// start-up work of each, which a process that makes no request (a session without a login,
// most subcommands) would carry for nothing.
#include <curl/curl.h>

namespace velto::transport::curl {

// The entry points the HTTP client calls, each as libcurl declares it.
struct Library {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*free)(void*);
};

// libcurl, loaded and globally initialised once per process. Throws velto::Error
// "loading libcurl: <cause>" or "initialising libcurl: <cause>"; a later call tries again.
const Library& library();

}  // namespace velto::transport::curl
