# A role run of the process helper's `exit 0` beside a bare posix_spawn and waitpid of the same helper.
if(TARGET qim_runtime AND TARGET qim_process_helper)
  qim_bench(NAME bench_runtime SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/runtime_bench.cpp DEPS qim::runtime)
  if(TARGET bench_runtime)
    add_dependencies(bench_runtime qim_process_helper)
    target_compile_definitions(bench_runtime PRIVATE QIM_PROCESS_HELPER="$<TARGET_FILE:qim_process_helper>")
  endif()
endif()
