# The Windows virtual cable installer downloads the vendor's driver archive
# and runs it only when its SHA-256 digest is the one configured here. There
# is no default digest: set it from the archive you have checked yourself,
#   cmake -Dvbcable_pack_sha256=<64 hex digits> ...
# Without it the install command says so and starts nothing.
set(vbcable_pack_url "https://download.vb-audio.com/Download_CABLE/VBCABLE_Driver_Pack43.zip"
    CACHE STRING "Download address (https) of the VB-CABLE driver archive")
set(vbcable_pack_sha256 "" CACHE STRING "SHA-256 of the VB-CABLE driver archive, 64 hex digits")

if(NOT vbcable_pack_url MATCHES "^https://[!#-~]+$")
  message(FATAL_ERROR "vbcable_pack_url must be an https:// address of printable ASCII "
                      "without blanks, quotes or backslashes")
endif()
if(vbcable_pack_url MATCHES "[\\\\\"]")
  message(FATAL_ERROR "vbcable_pack_url must not contain quotes or backslashes")
endif()
if(NOT vbcable_pack_sha256 STREQUAL "" AND NOT vbcable_pack_sha256 MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "vbcable_pack_sha256 must be 64 hexadecimal digits")
endif()
string(LENGTH "${vbcable_pack_sha256}" _vbcable_digest_length)
if(NOT vbcable_pack_sha256 STREQUAL "" AND NOT _vbcable_digest_length EQUAL 64)
  message(FATAL_ERROR "vbcable_pack_sha256 must be 64 hexadecimal digits")
endif()
if(vbcable_pack_sha256 STREQUAL "")
  message(STATUS "vbcable_pack_sha256 is not set: the Windows cable installer will refuse to run")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/vbcable_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/vbcable_settings.h @ONLY)
include_directories(${CMAKE_BINARY_DIR}/generated)
