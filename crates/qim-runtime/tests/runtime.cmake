# The runner's tests start the process helper as their role child and find it by its built path.
if(TARGET qim_runtime_tests AND TARGET qim_process_helper)
  add_dependencies(qim_runtime_tests qim_process_helper)
  target_compile_definitions(qim_runtime_tests PRIVATE
    QIM_PROCESS_HELPER="$<TARGET_FILE:qim_process_helper>")
endif()
# The fallback test refuses pidfd_open with the process tests' seccomp aid.
if(TARGET qim_runtime_tests)
  target_include_directories(qim_runtime_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../qim-sys/tests)
endif()
