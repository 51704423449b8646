# The TOML reader over arbitrary bytes; seeds in fuzz/corpus/toml/.
qim_fuzzer(NAME fuzz_toml SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_toml.cpp DEPS qim::formats)
