# The seed daemon's ping probe and seed round trips, each beside a bare AF_UNIX server doing the same
# exchange with no protocol.
qim_bench(NAME bench_daemon SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_bench.cpp DEPS qim::daemon Threads::Threads)
