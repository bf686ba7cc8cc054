# The Windows build (cross-compiled, see cmake/mingw-w64.cmake and
# scripts/build-windows.sh): the receiver and the headless program on
# WASAPI, Winsock, CNG and Win32 processes, and the window as a browser's
# app window served from the program (the loopback bridge). The C libraries
# come from QUORVEL_WINDOWS_DEPS, a prefix of static libraries.
set(QUORVEL_WINDOWS_DEPS "" CACHE PATH
    "Prefix holding the Windows builds of opus, speexdsp, qrencode, civetweb, googletest")
if(NOT IS_DIRECTORY "${QUORVEL_WINDOWS_DEPS}/include")
  message(FATAL_ERROR "QUORVEL_WINDOWS_DEPS must name the prefix that scripts/build-windows.sh fills")
endif()
set(deps ${QUORVEL_WINDOWS_DEPS})

add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
include(cmake/vbcable.cmake)

# Every portable file, the *_win.cpp files, and none of the Linux backends:
# PulseAudio, the sound server's cable, WebKitGTK and the POSIX files.
file(GLOB_RECURSE QUORVEL_CORE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/common/*.cpp
  ${CMAKE_SOURCE_DIR}/src/receiver/*.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/*.cpp
  ${CMAKE_SOURCE_DIR}/src/host/*.cpp)
list(FILTER QUORVEL_CORE_SOURCES EXCLUDE REGEX
  "(_posix\\.cpp|/src/host/(main|program|window_app)(_win)?\\.cpp|/src/platform/cable/.*|/src/platform/webview/webview_gtk\\.cpp|/src/platform/audio/pulse_.*)$")
# Linux files whose Windows counterpart is the _win.cpp beside them.
foreach(linux_file IN ITEMS
    src/common/os_error.cpp src/receiver/packet_cipher.cpp src/host/cable_command.cpp
    src/platform/os/host_name.cpp src/platform/os/unicode_text_icu.cpp
    src/platform/mdns/multicast_socket.cpp src/platform/mdns/network_interfaces.cpp
    src/receiver/browser_certificate.cpp src/receiver/browser_phone_server.cpp)
  list(REMOVE_ITEM QUORVEL_CORE_SOURCES ${CMAKE_SOURCE_DIR}/${linux_file})
endforeach()

add_library(quorvel_core STATIC ${QUORVEL_CORE_SOURCES})
target_include_directories(quorvel_core PUBLIC ${CMAKE_SOURCE_DIR}/src ${deps}/include)
target_link_libraries(quorvel_core PUBLIC
  ${deps}/lib/libopus.a ${deps}/lib/libspeexdsp.a ${deps}/lib/libqrencode.a
  ${deps}/lib/libcivetweb.a
  ws2_32 iphlpapi bcrypt ole32 oleaut32 uuid avrt user32 advapi32 shell32
  # opus is built with fortified string calls
  ssp)
# One .exe that needs no DLL of the compiler beside it.
add_link_options(-static)

# The program: the same window program and embedded screen as on Linux,
# plus the icon and version that Explorer shows (cmake/quorvel.rc.in).
include(cmake/screen.cmake)
enable_language(RC)
configure_file(${CMAKE_SOURCE_DIR}/cmake/quorvel.rc.in ${QUORVEL_GENERATED_DIR}/quorvel.rc @ONLY)
set_source_files_properties(${QUORVEL_GENERATED_DIR}/quorvel.rc PROPERTIES
                            OBJECT_DEPENDS ${QUORVEL_ICON_DIR}/icon.ico)
add_executable(quorvel
  ${CMAKE_SOURCE_DIR}/src/host/main_win.cpp
  ${CMAKE_SOURCE_DIR}/src/host/program.cpp
  ${CMAKE_SOURCE_DIR}/src/host/window_app.cpp
  ${QUORVEL_GENERATED_DIR}/screen_files.cpp
  ${QUORVEL_GENERATED_DIR}/phone_files.cpp
  ${QUORVEL_GENERATED_DIR}/icon_files.cpp
  ${QUORVEL_GENERATED_DIR}/quorvel.rc)
add_dependencies(quorvel quorvel_icons)
target_link_libraries(quorvel PRIVATE quorvel_core)
# A console program, as the headless mode needs; the window is the browser's.
target_link_options(quorvel PRIVATE -municode)

# quorvel-phone, so that a Windows machine can try its host without a phone
# too. Its POSIX files and the latency probe (libpulse) stay on Linux; its
# OpenSSL sealer has the CNG one beside it.
file(GLOB QUORVEL_PHONE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/phone/*.cpp)
list(FILTER QUORVEL_PHONE_SOURCES EXCLUDE REGEX "/tools/phone/([^/]*_posix\\.cpp|latency_probe[^/]*)$")
list(REMOVE_ITEM QUORVEL_PHONE_SOURCES ${CMAKE_SOURCE_DIR}/tools/phone/sealer.cpp)
add_executable(quorvel-phone ${QUORVEL_PHONE_SOURCES})
target_link_libraries(quorvel-phone PRIVATE quorvel_core)

# With -static every library the programs use is inside them, so only the
# linker knows which archives went in: its map beside each program lets
# tests/windows/e2e/test_windows_notices.py hold data/THIRD-PARTY-NOTICES.txt
# to what was really linked.
foreach(program IN ITEMS quorvel quorvel-phone)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${program}.map)
  target_link_options(${program} PRIVATE LINKER:-Map=${map})
  set_property(TARGET ${program} APPEND PROPERTY ADDITIONAL_CLEAN_FILES ${map})
endforeach()

if(QUORVEL_TESTS)
  enable_testing()
  include(cmake/windows_tests.cmake)
endif()
