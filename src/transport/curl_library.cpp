#include "transport/curl_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include "util/error.hpp"

namespace velto::transport::curl {

namespace {

// The soname libcurl4 installs; the dynamic loader's own search finds it, as it would at exec.
constexpr const char* soname = "libcurl.so.4";

template <class F>
void bind(void* handle, const char* name, F& slot) {
  void* symbol = dlsym(handle, name);
  if (!symbol) throw Error(fmt::format("loading libcurl: {} has no {}", soname, name));
  slot = reinterpret_cast<F>(symbol);
}

Library load() {
  // Kept for the life of the process: handles and strings from it may outlive any caller.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* cause = dlerror();
    throw Error(fmt::format("loading libcurl: {}", cause ? cause : soname));
  }
  Library lib{};
  bind(handle, "curl_easy_init", lib.easy_init);
  bind(handle, "curl_easy_setopt", lib.easy_setopt);
  bind(handle, "curl_easy_perform", lib.easy_perform);
  bind(handle, "curl_easy_getinfo", lib.easy_getinfo);
  bind(handle, "curl_easy_cleanup", lib.easy_cleanup);
  bind(handle, "curl_easy_strerror", lib.easy_strerror);
  bind(handle, "curl_slist_append", lib.slist_append);
  bind(handle, "curl_slist_free_all", lib.slist_free_all);
  bind(handle, "curl_url", lib.url);
  bind(handle, "curl_url_cleanup", lib.url_cleanup);
  bind(handle, "curl_url_set", lib.url_set);
  bind(handle, "curl_url_get", lib.url_get);
  bind(handle, "curl_free", lib.free);
  CURLcode (*global_init)(long) = nullptr;
  bind(handle, "curl_global_init", global_init);
  if (const CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    throw Error(fmt::format("initialising libcurl: {}", lib.easy_strerror(rc)));
  }
  return lib;
}

}  // namespace

const Library& library() {
  // curl_global_init must not race with itself; a function-local static runs it once.
  static const Library lib = load();
  return lib;
}

}  // namespace velto::transport::curl
