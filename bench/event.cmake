# Event envelope parsing beside a plain copy of the same bytes.
if(TARGET qim_proto)
  qim_bench(NAME bench_event SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/event_bench.cpp DEPS qim::proto)
endif()
