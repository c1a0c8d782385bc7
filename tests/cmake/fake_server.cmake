# The fake session server, the viewer, the loopback servers' accept loop and the reading of
# processes (/proc) as a library of
# their own, free of GoogleTest: the tests and the benchmarks (bench/) drive a session through
# the same server.
if(NOT TARGET velto_fake_server)
  set(support_dir ${CMAKE_CURRENT_LIST_DIR}/../support)
  add_library(velto_fake_server STATIC
    ${support_dir}/fake_session_server.cpp ${support_dir}/viewer.cpp ${support_dir}/loopback.cpp
    ${support_dir}/child_process.cpp)
  target_include_directories(velto_fake_server PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(velto_fake_server PUBLIC velto_lib)
endif()
