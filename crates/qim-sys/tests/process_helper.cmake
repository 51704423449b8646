# qim_process_helper: a small program that process tests (and bench_process) start as a child.
if(QIM_TESTS OR QIM_BENCH)
  add_executable(qim_process_helper ${CMAKE_CURRENT_LIST_DIR}/process_helper.cpp)
  target_link_libraries(qim_process_helper PRIVATE qim_options)
  if(TARGET qim_sys_tests)
    add_dependencies(qim_sys_tests qim_process_helper)
  endif()
endif()
