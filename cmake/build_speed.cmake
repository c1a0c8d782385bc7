# The large library headers that the tests parse again and again (Boost.Asio's coroutines, gRPC
# with the protocol's messages, JSON, GoogleTest), precompiled once per test target: a tenth of
# the tests' compile time under the sanitizers, where most of it goes to instantiating and
# instrumenting code rather than to parsing (the library's own sources gain nothing measurable,
# and stay without).
#
# fmt and spdlog stay out: which of them a source includes first decides how fmt formats a type
# it only knows through std::ostream.
function(velto_precompile_test_headers target)
  target_precompile_headers(${target} PRIVATE
    <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/steady_timer.hpp>
    <boost/asio/strand.hpp> <boost/asio/experimental/parallel_group.hpp> <grpcpp/grpcpp.h>
    <nlohmann/json.hpp> [["velto_core/proto.hpp"]] <gtest/gtest.h> <gmock/gmock.h>)
  # ccache caches objects built with a precompiled header only when told that the header's
  # macros and time stamps may be left out of its hash.
  get_target_property(launcher ${target} CXX_COMPILER_LAUNCHER)
  if(launcher)
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
      env CCACHE_SLOPPINESS=pch_defines,time_macros ${launcher})
  endif()
endfunction()

# The library's sources compiled in batches of eight, one translation unit each: they parse the
# same large headers and instantiate the same templates (Boost.Asio's coroutine machinery above
# all), which one batch does once instead of eight times; under the sanitizers this halves the
# library's compile time. File-local names must therefore be unique within a layer; a layer
# whose files share a helper keeps it in one header. g++ takes a file-local type in a coroutine
# frame, harmless in a source file, for one in a header once the source is included: that
# warning is off for the batches.
function(velto_unity_build target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
