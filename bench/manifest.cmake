# Manifest::parse of a large generated manifest beside the TOML reader alone on the same text.
if(TARGET qim_runtime)
  qim_bench(NAME bench_manifest SOURCES ${CMAKE_CURRENT_LIST_DIR}/manifest_bench.cpp DEPS qim::runtime fmt::fmt)
endif()
