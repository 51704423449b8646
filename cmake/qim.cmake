# Shared build settings and the helpers every crate uses to declare its targets.

find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
if(QIM_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  enable_testing()
endif()
if(QIM_BENCH)
  find_package(benchmark REQUIRED)
endif()

add_library(qim_options INTERFACE)
target_compile_options(qim_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
  -Wold-style-cast -Woverloaded-virtual -Wimplicit-fallthrough
  $<$<BOOL:${QIM_WERROR}>:-Werror>)
if(QIM_SANITIZE)
  target_compile_options(qim_options INTERFACE -fsanitize=${QIM_SANITIZE} -fno-omit-frame-pointer
    -fno-sanitize-recover=all)
  target_link_options(qim_options INTERFACE -fsanitize=${QIM_SANITIZE})
endif()
if(QIM_FUZZ)
  target_compile_options(qim_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-omit-frame-pointer)
  target_link_options(qim_options INTERFACE -fsanitize=address,undefined)
endif()

# qim_crate(NAME qim_store ALIAS qim::store DEPS ...)
# A crate is one static library of src/*.cpp whose headers sit beside their sources. Its unit tests,
# tests/*_test.cpp, form one executable NAME_tests; extra test targets (helper programs, definitions)
# declare themselves in tests/*.cmake.
function(qim_crate)
  cmake_parse_arguments(C "" "NAME;ALIAS" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${C_NAME} STATIC ${sources})
  add_library(${C_ALIAS} ALIAS ${C_NAME})
  target_include_directories(${C_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${C_NAME} PUBLIC qim_options ${C_DEPS})

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(tests)
    qim_test(NAME ${C_NAME}_tests SOURCES ${tests} DEPS ${C_ALIAS})
  endif()
  file(GLOB extras CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cmake)
  foreach(extra ${extras})
    include(${extra})
  endforeach()
endfunction()

# qim_test(NAME store_tests SOURCES ... DEPS ...): a GoogleTest executable whose cases ctest lists.
function(qim_test)
  if(NOT QIM_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE qim_options ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QIM_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# qim_fuzzer(NAME fuzz_x SOURCES ... DEPS ...): a libFuzzer target, built only in the fuzz preset.
function(qim_fuzzer)
  if(NOT QIM_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE qim_options ${F_DEPS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY QIM_FUZZERS ${F_NAME})
endfunction()

# qim_bench(NAME bench_x SOURCES ... DEPS ...): a Google Benchmark executable.
function(qim_bench)
  if(NOT QIM_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE qim_options ${B_DEPS} benchmark::benchmark)
endfunction()
