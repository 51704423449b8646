# Readers of the session store's outside input: info.json text and seed payloads.
qim_fuzzer(NAME fuzz_info SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_info.cpp DEPS qim::store)
qim_fuzzer(NAME fuzz_seed SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_seed.cpp DEPS qim::store)
