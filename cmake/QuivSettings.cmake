# Values fixed at build time. They reach the code through the generated
# header QuivBuildConfig.h; nothing reads them at run time.

set(QUIV_UPDATE_HOST "patch.veltobrask.example" CACHE STRING
    "Update server the launcher connects to (DNS name or dotted IPv4 address)")
set(QUIV_UPDATE_PORT 3115 CACHE STRING "TCP port of the update server")
set(QUIV_NEWS_URL "https://news.veltobrask.example/launcher" CACHE STRING
    "Address of the news page shown under the launcher window")
set(QUIV_SETTINGS_LIP "login.veltobrask.example" CACHE STRING
    "Value of LIP written into a new or migrated VeltoBrask.ini")
set(QUIV_SETTINGS_WEB "http://www.veltobrask.example/newupdateinfo.htm" CACHE STRING
    "Value of WEB written into a new or migrated VeltoBrask.ini")

# The game decodes the hand-off tokens with the same three constants and checks
# the launch token, so these must match the game client's build.
set(QUIV_SCRAMBLER_INITIAL_KEY "0x3A5F0C91" CACHE STRING "Token scrambler: initial key of every 4-byte group")
set(QUIV_SCRAMBLER_MULTIPLIER  "0x0019660D" CACHE STRING "Token scrambler: multiplier of the feedback step")
set(QUIV_SCRAMBLER_ADDEND      "0x3C6EF35F" CACHE STRING "Token scrambler: addend of the feedback step")
set(QUIV_LAUNCH_TOKEN "QVLAUNCHRTOKENVELTOBR" CACHE STRING
    "21 upper-case letters that tell the game the launcher started it")

# The publisher's public key for signed releases, as `quiv-release keygen`
# prints it: the uncompressed P-256 point in 130 hexadecimal digits, "04"
# first. Empty: the launcher checks no release manifest.
set(QUIV_RELEASE_PUBLIC_KEY "" CACHE STRING
    "Public key that release manifests must be signed with (quiv-release keygen prints it); empty: unsigned updates")

string(LENGTH "${QUIV_LAUNCH_TOKEN}" _quiv_token_length)
if(NOT _quiv_token_length EQUAL 21 OR NOT QUIV_LAUNCH_TOKEN MATCHES "^[A-Z]+$")
  message(FATAL_ERROR "QUIV_LAUNCH_TOKEN must be 21 letters A to Z")
endif()
if(NOT QUIV_UPDATE_PORT MATCHES "^[0-9]+$" OR QUIV_UPDATE_PORT LESS 1 OR QUIV_UPDATE_PORT GREATER 65535)
  message(FATAL_ERROR "QUIV_UPDATE_PORT must be a port number")
endif()
foreach(_v QUIV_SCRAMBLER_INITIAL_KEY QUIV_SCRAMBLER_MULTIPLIER QUIV_SCRAMBLER_ADDEND)
  if(NOT ${_v} MATCHES "^0x[0-9A-Fa-f]+$|^[0-9]+$")
    message(FATAL_ERROR "${_v} must be a 32-bit number (decimal or 0x hex)")
  endif()
endforeach()

if(NOT QUIV_RELEASE_PUBLIC_KEY STREQUAL "" AND NOT QUIV_RELEASE_PUBLIC_KEY MATCHES "^04[0-9A-Fa-f]+$")
  message(FATAL_ERROR "QUIV_RELEASE_PUBLIC_KEY must be empty or the 130 hexadecimal digits that "
                      "quiv-release keygen prints, starting with 04")
endif()
string(LENGTH "${QUIV_RELEASE_PUBLIC_KEY}" _quiv_key_length)
if(NOT _quiv_key_length EQUAL 0 AND NOT _quiv_key_length EQUAL 130)
  message(FATAL_ERROR "QUIV_RELEASE_PUBLIC_KEY must be 130 hexadecimal digits (the uncompressed point), "
                      "not ${_quiv_key_length} characters")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/QuivBuildConfig.h.in
               ${CMAKE_BINARY_DIR}/generated/QuivBuildConfig.h @ONLY)
add_library(quiv_build_config INTERFACE)
target_include_directories(quiv_build_config INTERFACE ${CMAKE_BINARY_DIR}/generated)
