/*
 * Loads libcurl on first use and hands out its entry points. load() opens the shared library,
 * binds each function into a Library, then runs curl_global_init. library() keeps the result in a
 * function-local static, so every later caller gets the same table without loading again.
 */
#include "transport/detail/curl_library.hpp"

#include <fmt/format.h>

#include "platform/shared_library.hpp"
#include "util/error.hpp"

namespace velto::transport::curl {

namespace {

// The soname libcurl4 installs; the dynamic loader's own search finds it, as it would at exec.
constexpr const char* soname = "libcurl.so.4";

// Binds easy_strerror before calling global_init, so a failed initialisation can be described in
// words.
Library load() {
  const auto so = platform::open_shared_library(soname, "libcurl");
  Library lib{};
  platform::bind_symbol(so, "curl_easy_init", lib.easy_init);
  platform::bind_symbol(so, "curl_easy_setopt", lib.easy_setopt);
  platform::bind_symbol(so, "curl_easy_perform", lib.easy_perform);
  platform::bind_symbol(so, "curl_easy_getinfo", lib.easy_getinfo);
  platform::bind_symbol(so, "curl_easy_cleanup", lib.easy_cleanup);
  platform::bind_symbol(so, "curl_easy_strerror", lib.easy_strerror);
  platform::bind_symbol(so, "curl_slist_append", lib.slist_append);
  platform::bind_symbol(so, "curl_slist_free_all", lib.slist_free_all);
  platform::bind_symbol(so, "curl_url", lib.url);
  platform::bind_symbol(so, "curl_url_cleanup", lib.url_cleanup);
  platform::bind_symbol(so, "curl_url_set", lib.url_set);
  platform::bind_symbol(so, "curl_url_get", lib.url_get);
  platform::bind_symbol(so, "curl_free", lib.free);
  // Kept out of Library because only this function calls it, and only once.
  CURLcode (*global_init)(long) = nullptr;
  platform::bind_symbol(so, "curl_global_init", global_init);
  if (const CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    throw Error(fmt::format("initialising libcurl: {}", lib.easy_strerror(rc)));
  }
  return lib;
}

}  // namespace

// If load() throws, the static stays uninitialised and the next call runs load() again.
const Library& library() {
  // curl_global_init must not race with itself; a function-local static runs it once.
  static const Library lib = load();
  return lib;
}

}  // namespace velto::transport::curl
