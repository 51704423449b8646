# read_frame of large bodies beside nlohmann's own parse of the same bytes, with the peak memory of each.
qim_bench(NAME bench_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_bench.cpp DEPS qim::daemon)
