# bench_process: spawn and wait of a child through Command, beside a bare posix_spawn + waitpid.
qim_bench(NAME bench_process SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_bench.cpp DEPS qim::sys)
if(TARGET bench_process AND TARGET qim_process_helper)
  add_dependencies(bench_process qim_process_helper)
endif()
