# The lock tests refuse flock with the process tests' seccomp aid.
if(TARGET qim_store_tests)
  target_include_directories(qim_store_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../qim-sys/tests)
endif()
