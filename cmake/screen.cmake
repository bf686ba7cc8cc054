# The control screen built from ui/, the browser phone's sender page built
# from ui/phone/ and the icon set drawn from its SVG, all compiled into the
# program (generated/screen_files.cpp, generated/phone_files.cpp and
# generated/icon_files.cpp, cmake/embed_files.cmake), for the Linux and the
# Windows build alike; the Windows build also takes icons/icon.ico.
set(QUORVEL_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${QUORVEL_GENERATED_DIR})

# --- the control screen and the sender page -------------------------------------
# Built with npm from ui/ unless QUORVEL_SCREEN_DIR (QUORVEL_PHONE_PAGE_DIR)
# names a folder that already holds a built screen (page), for builds
# without the npm registry.
set(QUORVEL_SCREEN_DIR "" CACHE PATH "A prebuilt control screen to embed instead of building ui/")
set(QUORVEL_PHONE_PAGE_DIR "" CACHE PATH "A prebuilt browser phone page to embed instead of building ui/phone/")
set(QUORVEL_UI_SOURCE_DIR ${CMAKE_SOURCE_DIR}/ui)
if(NOT QUORVEL_SCREEN_DIR OR NOT QUORVEL_PHONE_PAGE_DIR)
  find_program(NPM_EXECUTABLE npm REQUIRED)
  # npm ci only when the lock file changed, a build when a source did.
  # The stamp lives in node_modules, which every build tree shares, so the
  # Linux and the Windows tree do not install the packages anew in turn.
  set(npm_ci_stamp ${QUORVEL_UI_SOURCE_DIR}/node_modules/.quorvel-npm-ci.stamp)
  add_custom_command(
    OUTPUT ${npm_ci_stamp}
    COMMAND ${NPM_EXECUTABLE} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${npm_ci_stamp}
    DEPENDS ${QUORVEL_UI_SOURCE_DIR}/package-lock.json ${QUORVEL_UI_SOURCE_DIR}/package.json
    WORKING_DIRECTORY ${QUORVEL_UI_SOURCE_DIR}
    COMMENT "Installing the control screen's packages (npm ci)"
    VERBATIM)
endif()

if(QUORVEL_SCREEN_DIR)
  set(QUORVEL_SCREEN_OUTPUT ${QUORVEL_SCREEN_DIR})
  file(GLOB_RECURSE QUORVEL_SCREEN_DEPENDS CONFIGURE_DEPENDS ${QUORVEL_SCREEN_DIR}/*)
else()
  set(QUORVEL_SCREEN_OUTPUT ${CMAKE_BINARY_DIR}/ui-dist)
  file(GLOB_RECURSE QUORVEL_UI_SOURCES CONFIGURE_DEPENDS
    ${QUORVEL_UI_SOURCE_DIR}/src/* ${QUORVEL_UI_SOURCE_DIR}/public/*)
  file(GLOB QUORVEL_UI_CONFIG CONFIGURE_DEPENDS
    ${QUORVEL_UI_SOURCE_DIR}/index.html ${QUORVEL_UI_SOURCE_DIR}/*.config.* ${QUORVEL_UI_SOURCE_DIR}/tsconfig*.json)
  list(FILTER QUORVEL_UI_SOURCES EXCLUDE REGEX "\\.test\\.[jt]s$|/testing/")
  list(FILTER QUORVEL_UI_CONFIG EXCLUDE REGEX "/vite\\.phone\\.config\\.")
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/ui-build.stamp
    COMMAND ${NPM_EXECUTABLE} run --silent build -- --outDir ${QUORVEL_SCREEN_OUTPUT} --emptyOutDir
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/ui-build.stamp
    DEPENDS ${npm_ci_stamp} ${QUORVEL_UI_SOURCES} ${QUORVEL_UI_CONFIG}
    WORKING_DIRECTORY ${QUORVEL_UI_SOURCE_DIR}
    COMMENT "Building the control screen (vite)"
    VERBATIM)
  set(QUORVEL_SCREEN_DEPENDS ${CMAKE_BINARY_DIR}/ui-build.stamp)
endif()

if(QUORVEL_PHONE_PAGE_DIR)
  set(QUORVEL_PHONE_PAGE_OUTPUT ${QUORVEL_PHONE_PAGE_DIR})
  file(GLOB_RECURSE QUORVEL_PHONE_PAGE_DEPENDS CONFIGURE_DEPENDS ${QUORVEL_PHONE_PAGE_DIR}/*)
else()
  set(QUORVEL_PHONE_PAGE_OUTPUT ${CMAKE_BINARY_DIR}/phone-dist)
  file(GLOB_RECURSE QUORVEL_PHONE_PAGE_SOURCES CONFIGURE_DEPENDS ${QUORVEL_UI_SOURCE_DIR}/phone/*)
  list(FILTER QUORVEL_PHONE_PAGE_SOURCES EXCLUDE REGEX "\\.test\\.[jt]s$")
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/phone-build.stamp
    COMMAND ${NPM_EXECUTABLE} run --silent build:phone -- --outDir ${QUORVEL_PHONE_PAGE_OUTPUT} --emptyOutDir
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/phone-build.stamp
    DEPENDS ${npm_ci_stamp} ${QUORVEL_PHONE_PAGE_SOURCES} ${QUORVEL_UI_SOURCE_DIR}/vite.phone.config.ts
    WORKING_DIRECTORY ${QUORVEL_UI_SOURCE_DIR}
    COMMENT "Building the browser phone's sender page (vite)"
    VERBATIM)
  set(QUORVEL_PHONE_PAGE_DEPENDS ${CMAKE_BINARY_DIR}/phone-build.stamp)
endif()

add_custom_command(
  OUTPUT ${QUORVEL_GENERATED_DIR}/screen_files.cpp
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${QUORVEL_SCREEN_OUTPUT}
          -DOUTPUT=${QUORVEL_GENERATED_DIR}/screen_files.cpp -DFUNCTION=screen_files
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  DEPENDS ${QUORVEL_SCREEN_DEPENDS} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  COMMENT "Embedding the control screen"
  VERBATIM)
add_custom_command(
  OUTPUT ${QUORVEL_GENERATED_DIR}/phone_files.cpp
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${QUORVEL_PHONE_PAGE_OUTPUT}
          -DOUTPUT=${QUORVEL_GENERATED_DIR}/phone_files.cpp -DFUNCTION=phone_page_files
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  DEPENDS ${QUORVEL_PHONE_PAGE_DEPENDS} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  COMMENT "Embedding the browser phone's sender page"
  VERBATIM)

# --- the icon set ---------------------------------------------------------------
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QUORVEL_ICON_SVG ${CMAKE_SOURCE_DIR}/data/icons/com.quorvel.desktop.svg)
set(QUORVEL_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(QUORVEL_ICON_SIZES 32 128 256)
set(QUORVEL_ICON_PNGS "")
set(QUORVEL_ICON_PACK_ARGS "")
foreach(size IN LISTS QUORVEL_ICON_SIZES)
  set(png ${QUORVEL_ICON_DIR}/png/icon-${size}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUORVEL_ICON_DIR}/png
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} ${QUORVEL_ICON_SVG} -o ${png}
    DEPENDS ${QUORVEL_ICON_SVG}
    VERBATIM)
  list(APPEND QUORVEL_ICON_PNGS ${png})
  list(APPEND QUORVEL_ICON_PACK_ARGS ${size}=${png})
endforeach()
# 128x128 in double resolution is the 256 image under another name.
add_custom_command(
  OUTPUT ${QUORVEL_ICON_DIR}/icon.ico ${QUORVEL_ICON_DIR}/icon.icns
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/pack_icons.py
          ${QUORVEL_ICON_DIR}/icon.ico ${QUORVEL_ICON_DIR}/icon.icns ${QUORVEL_ICON_PACK_ARGS}
  DEPENDS ${QUORVEL_ICON_PNGS} ${CMAKE_SOURCE_DIR}/cmake/pack_icons.py
  VERBATIM)
add_custom_target(quorvel_icons ALL DEPENDS ${QUORVEL_ICON_DIR}/icon.ico ${QUORVEL_ICON_DIR}/icon.icns)
add_custom_command(
  OUTPUT ${QUORVEL_GENERATED_DIR}/icon_files.cpp
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${QUORVEL_ICON_DIR}/png
          -DOUTPUT=${QUORVEL_GENERATED_DIR}/icon_files.cpp -DFUNCTION=icon_files
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  DEPENDS ${QUORVEL_ICON_PNGS} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  VERBATIM)
# The embedded sets name their arrays alike, and a unity build (CI's) has
# nothing to share between data files anyway.
set_source_files_properties(${QUORVEL_GENERATED_DIR}/screen_files.cpp ${QUORVEL_GENERATED_DIR}/phone_files.cpp
  ${QUORVEL_GENERATED_DIR}/icon_files.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
