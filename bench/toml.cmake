# TOML reader benchmark: a generated 1 MB manifest parsed by our reader beside toml++ (header-only,
# used here and nowhere in the product).
if(QIM_BENCH)
  find_path(QIM_TOMLPP_INCLUDE_DIR toml++/toml.h)
  if(QIM_TOMLPP_INCLUDE_DIR)
    qim_bench(NAME bench_toml SOURCES ${CMAKE_CURRENT_LIST_DIR}/toml_bench.cpp DEPS qim::formats fmt::fmt)
    target_include_directories(bench_toml PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    target_include_directories(bench_toml SYSTEM PRIVATE ${QIM_TOMLPP_INCLUDE_DIR})
  else()
    message(STATUS "toml++ (libtomlplusplus-dev) not found: bench_toml is not built")
  endif()
endif()
