#include "platform/shared_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <utility>

#include "util/error.hpp"

namespace velto::platform {

SharedLibrary open_shared_library(std::string soname, std::string what) {
  void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* cause = dlerror();
    throw Error(fmt::format("loading {}: {}", what, cause ? cause : soname));
  }
  return SharedLibrary{.handle = handle, .soname = std::move(soname), .what = std::move(what)};
}

void* library_symbol(const SharedLibrary& lib, const char* name) {
  void* symbol = dlsym(lib.handle, name);
  if (!symbol) throw Error(fmt::format("loading {}: {} has no {}", lib.what, lib.soname, name));
  return symbol;
}

}  // namespace velto::platform
