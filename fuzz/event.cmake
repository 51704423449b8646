# parse_event over arbitrary bytes; seeds in fuzz/corpus/event/.
if(TARGET qim_proto)
  qim_fuzzer(NAME fuzz_event SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_event.cpp DEPS qim::proto)
endif()
