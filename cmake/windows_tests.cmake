# The tests of the Windows build, run under Wine through CTest's
# cross-compiling emulator: the portable unit tests that need no Linux
# service or POSIX helper, and the Windows backends' own tests against the
# real system calls (tests/windows).
set(QUORVEL_GTEST ${deps}/lib/libgtest.a)
set(QUORVEL_GMOCK ${deps}/lib/libgmock.a)
set(QUORVEL_GTEST_MAIN ${deps}/lib/libgtest_main.a)

set(QUORVEL_PORTABLE_UNIT_TESTS
  common_test frame_decoder_test headless_test mdns_engine_test mdns_message_test
  mdns_host_name_test output_devices_test output_stream_test pairing_key_test
  pcm_rate_test playout_buffer_test sequence_window_test resampler_test
  drift_controller_test playout_simulation_test steered_decoder_test dot_kernel_test
  sample_peak_test loopback_guard_test stop_handshake_test voice_cleanup_test
  firewall_rules_test)
set(windows_test_sources)
foreach(name IN LISTS QUORVEL_PORTABLE_UNIT_TESTS)
  if(EXISTS ${CMAKE_SOURCE_DIR}/tests/unit/${name}.cpp)
    list(APPEND windows_test_sources ${CMAKE_SOURCE_DIR}/tests/unit/${name}.cpp)
  endif()
endforeach()
file(GLOB windows_only_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/*.cpp)
add_executable(unit_tests ${windows_test_sources} ${windows_only_tests}
  ${CMAKE_SOURCE_DIR}/tests/support/event_recorder.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/fake_audio_host.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/opus_packets.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/playout_simulation.cpp)
target_include_directories(unit_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(unit_tests PRIVATE quorvel_core ${QUORVEL_GMOCK} ${QUORVEL_GTEST_MAIN}
                                         ${QUORVEL_GTEST} shell32 version)
# tests/windows/program_resources_test.cpp reads quorvel.exe's resources.
add_dependencies(unit_tests quorvel)
target_compile_definitions(unit_tests PRIVATE QUORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                              QUORVEL_BINARY_DIR="${CMAKE_BINARY_DIR}")

# Suites that check what only the Linux build does: errno texts, a locale
# by its glibc name, and ICU's full case mappings (the Windows build has its
# own tests of these in tests/windows).
set(linux_only_suites OsError JsonFloat UnicodeLower)
# Windows' linguistic lower case maps U+0130 to a plain "i", so this table
# (which expects ICU's "i" + combining dot) does not hold there.
set(linux_only_tests OutputDevices.ChoosesByContainmentIgnoringCaseInEnumerationOrder)
string(REPLACE ";" ":" linux_only_filter "${linux_only_tests}")

# One CTest test per suite: Wine starts slowly, so per-case processes would
# spend the stage's time on start-ups.
foreach(test_file IN LISTS windows_test_sources windows_only_tests)
  file(STRINGS ${test_file} suite_lines REGEX "^TEST(_F|_P)?\\(")
  set(suites)
  foreach(line IN LISTS suite_lines)
    string(REGEX REPLACE "^TEST(_F|_P)?\\(([A-Za-z0-9_]+),.*" "\\2" suite "${line}")
    list(APPEND suites ${suite})
  endforeach()
  list(REMOVE_DUPLICATES suites)
  list(REMOVE_ITEM suites ${linux_only_suites})
  foreach(suite IN LISTS suites)
    add_test(NAME windows.${suite} COMMAND unit_tests --gtest_filter=${suite}.*:*/${suite}.*-${linux_only_filter})
    set_tests_properties(windows.${suite} PROPERTIES LABELS "windows;unit" TIMEOUT 300
                         ENVIRONMENT "WINEDEBUG=-all")
  endforeach()
endforeach()

# Stands in for the browser that quorvel.exe starts, in the window's tests
# under Wine (tests/windows/e2e/test_windows_window.py).
add_executable(browser-stand-in ${CMAKE_SOURCE_DIR}/tests/windows/stand_in/browser_stand_in.cpp)
target_link_options(browser-stand-in PRIVATE -municode)

# Stands in for powershell.exe, which Wine lacks, in the cable installer's
# tests (tests/windows/vbcable_launch_win_test.cpp): its own folder, so that
# the test's PATH finds it under the real name.
add_executable(powershell-stand-in ${CMAKE_SOURCE_DIR}/tests/windows/stand_in/powershell_stand_in.cpp)
target_link_options(powershell-stand-in PRIVATE -municode)
target_link_libraries(powershell-stand-in PRIVATE crypt32 shell32)
set_target_properties(powershell-stand-in PROPERTIES OUTPUT_NAME powershell
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/powershell-stand-in)
add_dependencies(unit_tests powershell-stand-in)

# Stands in for adb.exe in the process tests (tests/windows/adb_win_test.cpp),
# under its real name in a folder of its own.
add_executable(adb-stand-in ${CMAKE_SOURCE_DIR}/tests/windows/stand_in/adb_stand_in.cpp)
target_link_options(adb-stand-in PRIVATE -municode)
set_target_properties(adb-stand-in PROPERTIES OUTPUT_NAME adb
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/adb-stand-in)
add_dependencies(unit_tests adb-stand-in)

# Plays Windows' part at a log-off (WM_QUERYENDSESSION, WM_ENDSESSION, then
# the end of the process) in tests/windows/e2e/test_windows_session_end.py.
add_executable(end-session ${CMAKE_SOURCE_DIR}/tests/windows/stand_in/end_session.cpp)
target_link_options(end-session PRIVATE -municode)
