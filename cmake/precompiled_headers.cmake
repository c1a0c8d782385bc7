# The large library headers that the tests parse again and again (Boost.Asio's coroutines, gRPC
# with the protocol's messages, JSON, GoogleTest), precompiled once per test target: a tenth of
# the tests' compile time under the sanitizers, where most of it goes to instantiating and
# instrumenting code rather than to parsing (the library's own sources gain nothing measurable,
# and stay without).
#
# fmt and spdlog stay out: which of them a source includes first decides how fmt formats a type
# it only knows through std::ostream. The small sources of the lower layers that a test target
# compiles itself reach neither Boost.Asio's coroutines nor gRPC, and loading the header costs
# them more than it saves.
function(velto_precompile_test_headers target)
  target_precompile_headers(${target} PRIVATE
    <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/steady_timer.hpp>
    <boost/asio/strand.hpp> <boost/asio/experimental/parallel_group.hpp> <grpcpp/grpcpp.h>
    <nlohmann/json.hpp> [["velto_core/proto.hpp"]] <gtest/gtest.h> <gmock/gmock.h>)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(source MATCHES "/src/(util|platform|rt|log|diagnostic|crypto|tools|sandbox|shell|terminal)/")
      set_source_files_properties(${source} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  # ccache caches objects built with a precompiled header only when told that the header's
  # macros and time stamps may be left out of its hash.
  get_target_property(launcher ${target} CXX_COMPILER_LAUNCHER)
  if(launcher)
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
      env CCACHE_SLOPPINESS=pch_defines,time_macros ${launcher})
  endif()
endfunction()
