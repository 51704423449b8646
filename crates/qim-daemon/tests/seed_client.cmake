# The separate client process that the cross-process daemon tests start.
if(TARGET qim_daemon_tests)
  add_executable(qim_daemon_seed_client ${CMAKE_CURRENT_LIST_DIR}/seed_client.cpp)
  target_link_libraries(qim_daemon_seed_client PRIVATE qim_options qim::daemon)
  add_dependencies(qim_daemon_tests qim_daemon_seed_client)
  target_compile_definitions(qim_daemon_tests PRIVATE
    QIM_SEED_CLIENT="$<TARGET_FILE:qim_daemon_seed_client>")
endif()
