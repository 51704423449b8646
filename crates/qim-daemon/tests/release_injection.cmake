# Wide values from a peer dropped while their destructor's allocation fails: an executable of its own,
# since it replaces the global allocator.
if(TARGET qim_daemon_tests)
  qim_test(NAME qim_daemon_release_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/release_injection.cpp
    DEPS qim::daemon)
endif()
