#pragma once
// A shared library opened when it is first needed rather than at exec, and kept open for the
// life of the process: handles and strings from it may outlive any caller.
#include <string>

namespace velto::platform {

struct SharedLibrary {
  void* handle = nullptr;
  std::string soname;
  std::string what;  // the library's name in errors, e.g. "libcurl"
};

// Opens `soname` through the dynamic loader's own search, as exec would find it. Throws
// velto::Error "loading <what>: <cause>".
SharedLibrary open_shared_library(std::string soname, std::string what);

// The address of `name`. Throws velto::Error "loading <what>: <soname> has no <name>".
void* library_symbol(const SharedLibrary& lib, const char* name);

// Sets `slot`, a function pointer of the type the library declares, to `name`.
template <class F>
void bind_symbol(const SharedLibrary& lib, const char* name, F& slot) {
  slot = reinterpret_cast<F>(library_symbol(lib, name));
}

}  // namespace velto::platform
