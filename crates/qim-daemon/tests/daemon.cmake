# The limit tests skip what a sanitizer makes meaningless, as the process tests' aid tells.
if(TARGET qim_daemon_tests)
  target_include_directories(qim_daemon_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../qim-sys/tests)

  # Cases whose work is large: their rounds are bounded by counts and each of their waits by the
  # daemon's progress, never by the clock, so a loaded machine makes them slower, not stuck. Beside
  # other builds they run past the presets' limit of ctest, and get a limit of their own instead.
  # ctest learns the cases only when it runs (discovery runs first), so they are set in a file it
  # includes after the discovered cases.
  set(heavy_cases
    # 10 seeds of 12 MiB put and taken while 6 clients send 16 MB frames into 640 MiB
    DaemonUnderLimits.TakesUnderMemoryPressureLoseNoSeed
    # 24 daemons, each fed one 16 MiB frame
    DaemonReleasesWideValues.EachWayOfDroppingAWidePayloadLeavesTheDaemonServing
    # 12 clients' 16 MiB frames at once
    DaemonReleasesWideValues.WidePayloadsDroppedTogetherLeaveTheDaemonServing)
  set(heavy_timeouts ${CMAKE_CURRENT_BINARY_DIR}/qim_daemon_heavy_timeouts.cmake)
  file(WRITE ${heavy_timeouts} "set_tests_properties(${heavy_cases} PROPERTIES TIMEOUT 3600)\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${heavy_timeouts})
endif()
