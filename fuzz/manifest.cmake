# Manifest::parse (TOML reading, the reading rules, validation) over arbitrary bytes; seeds in
# fuzz/corpus/manifest/.
if(TARGET qim_runtime)
  qim_fuzzer(NAME fuzz_manifest SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_manifest.cpp DEPS qim::runtime)
endif()
