# The control screen built from ui/ and the icon set drawn from its SVG,
# both compiled into the program (generated/screen_files.cpp and
# generated/icon_files.cpp, cmake/embed_files.cmake), for the Linux and the
# Windows build alike; the Windows build also takes icons/icon.ico.
set(QUORVEL_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${QUORVEL_GENERATED_DIR})

# --- the control screen -------------------------------------------------------
# Built with npm from ui/ unless QUORVEL_SCREEN_DIR names a folder that
# already holds a built screen (for builds without the npm registry).
set(QUORVEL_SCREEN_DIR "" CACHE PATH "A prebuilt control screen to embed instead of building ui/")
set(QUORVEL_UI_SOURCE_DIR ${CMAKE_SOURCE_DIR}/ui)
if(QUORVEL_SCREEN_DIR)
  set(QUORVEL_SCREEN_OUTPUT ${QUORVEL_SCREEN_DIR})
  file(GLOB_RECURSE QUORVEL_SCREEN_DEPENDS CONFIGURE_DEPENDS ${QUORVEL_SCREEN_DIR}/*)
else()
  find_program(NPM_EXECUTABLE npm REQUIRED)
  set(QUORVEL_SCREEN_OUTPUT ${CMAKE_BINARY_DIR}/ui-dist)
  # npm ci only when the lock file changed, the build when a source did.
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
  file(GLOB_RECURSE QUORVEL_UI_SOURCES CONFIGURE_DEPENDS
    ${QUORVEL_UI_SOURCE_DIR}/src/* ${QUORVEL_UI_SOURCE_DIR}/public/*)
  file(GLOB QUORVEL_UI_CONFIG CONFIGURE_DEPENDS
    ${QUORVEL_UI_SOURCE_DIR}/index.html ${QUORVEL_UI_SOURCE_DIR}/*.config.* ${QUORVEL_UI_SOURCE_DIR}/tsconfig*.json)
  list(FILTER QUORVEL_UI_SOURCES EXCLUDE REGEX "\\.test\\.[jt]s$|/testing/")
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

add_custom_command(
  OUTPUT ${QUORVEL_GENERATED_DIR}/screen_files.cpp
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${QUORVEL_SCREEN_OUTPUT}
          -DOUTPUT=${QUORVEL_GENERATED_DIR}/screen_files.cpp -DFUNCTION=screen_files
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  DEPENDS ${QUORVEL_SCREEN_DEPENDS} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  COMMENT "Embedding the control screen"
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
# Both embedded sets name their arrays alike, and a unity build (CI's) has
# nothing to share between data files anyway.
set_source_files_properties(${QUORVEL_GENERATED_DIR}/screen_files.cpp ${QUORVEL_GENERATED_DIR}/icon_files.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
