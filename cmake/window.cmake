# The program itself: its window (WebKitGTK), the control screen and the
# icon set compiled in (cmake/screen.cmake), and what `cmake --install` and
# `cpack -G DEB` put on a desktop.

pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)

include(cmake/screen.cmake)

# --- the program -----------------------------------------------------------------
add_library(quorvel_webview STATIC ${CMAKE_SOURCE_DIR}/src/platform/webview/webview_gtk.cpp)
target_link_libraries(quorvel_webview PUBLIC quorvel_core PkgConfig::WEBKIT)

add_executable(quorvel
  ${CMAKE_SOURCE_DIR}/src/host/main.cpp
  ${CMAKE_SOURCE_DIR}/src/host/program.cpp
  ${CMAKE_SOURCE_DIR}/src/host/window_app.cpp
  ${QUORVEL_GENERATED_DIR}/screen_files.cpp
  ${QUORVEL_GENERATED_DIR}/phone_files.cpp
  ${QUORVEL_GENERATED_DIR}/icon_files.cpp)
target_link_libraries(quorvel PRIVATE quorvel_webview)

if(QUORVEL_BENCH)
  # The bridge's own speed, with a page of its own (bench/window/).
  add_executable(quorvel_window_bench ${CMAKE_SOURCE_DIR}/bench/window/window_bench.cpp)
  target_link_libraries(quorvel_window_bench PRIVATE quorvel_webview)
  set_target_properties(quorvel_window_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()

# --- installing and packaging ------------------------------------------------------
include(GNUInstallDirs)
install(TARGETS quorvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/data/com.quorvel.desktop.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/data/com.quorvel.desktop.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size IN LISTS QUORVEL_ICON_SIZES)
  install(FILES ${QUORVEL_ICON_DIR}/png/icon-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME com.quorvel.desktop.png)
endforeach()
install(FILES ${QUORVEL_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# nlohmann/json and the screen's Svelte and Inter are compiled into the
# program, so their notices travel with it.
install(FILES ${CMAKE_SOURCE_DIR}/data/THIRD-PARTY-NOTICES.txt DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME quorvel-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "quorvel — virtual microphone host")
set(CPACK_PACKAGE_VENDOR "quorvel")
set(CPACK_PACKAGE_CONTACT "quorvel developers <dev@quorvel.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
