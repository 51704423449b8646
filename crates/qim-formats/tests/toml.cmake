# The TOML reader's extra test pieces: the source root that the conformance cases are listed from when
# the tests are enumerated (ctest lists them without the test environment), and the toml_decode program.
if(QIM_TESTS)
  if(TARGET qim_formats_tests)
    target_compile_definitions(qim_formats_tests PRIVATE QIM_TOML_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  endif()
  add_executable(toml_decode ${CMAKE_CURRENT_LIST_DIR}/toml_decode.cpp)
  target_link_libraries(toml_decode PRIVATE qim_options qim::formats)
endif()
# The release test skips address-space limits under a sanitizer, as the process tests' aid tells.
if(TARGET qim_formats_tests)
  target_include_directories(qim_formats_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../qim-sys/tests)
endif()
