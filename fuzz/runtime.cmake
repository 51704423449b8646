# split_command and expand_template over arbitrary text and variables; seeds in fuzz/corpus/template/.
if(TARGET qim_runtime)
  qim_fuzzer(NAME fuzz_template SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_template.cpp DEPS qim::runtime)
endif()
