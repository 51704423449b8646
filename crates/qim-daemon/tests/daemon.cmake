# The limit tests skip what a sanitizer makes meaningless, as the process tests' aid tells.
if(TARGET qim_daemon_tests)
  target_include_directories(qim_daemon_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../qim-sys/tests)
endif()
