# The session store: spool listing beside a bare SQLite SELECT loop, info.json round trips beside a
# plain write and read of the same bytes.
qim_bench(NAME bench_store SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_bench.cpp DEPS qim::store SQLite::SQLite3)
