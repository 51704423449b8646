# The frame reader over arbitrary bytes, and the daemon's connection handler fed arbitrary frames.
qim_fuzzer(NAME fuzz_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_frame.cpp DEPS qim::daemon)
qim_fuzzer(NAME fuzz_daemon SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_daemon.cpp DEPS qim::daemon Threads::Threads)
