# The event tests again over the plain block scan, so it runs where SSE2 would take its place.
if(QIM_TESTS)
  add_library(qim_proto_portable STATIC ${CMAKE_CURRENT_LIST_DIR}/../src/event.cpp)
  target_include_directories(qim_proto_portable PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../src)
  target_compile_definitions(qim_proto_portable PRIVATE QIM_EVENT_PORTABLE)
  target_link_libraries(qim_proto_portable PUBLIC qim_options qim::sys fmt::fmt)
  qim_test(NAME qim_proto_portable_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_test.cpp
    DEPS qim_proto_portable)
endif()
