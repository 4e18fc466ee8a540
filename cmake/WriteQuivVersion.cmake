# Run at build time by the quiv_version_header target (see QuivVersion.cmake).
set(build "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --always --dirty --abbrev=12
                  OUTPUT_VARIABLE described RESULT_VARIABLE failed ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT failed AND NOT described STREQUAL "")
    set(build "${described}")
  endif()
endif()
set(text "// Generated at build time by cmake/WriteQuivVersion.cmake.
#pragma once
namespace quiv::version {
inline constexpr const char kProject[] = \"${PROJECT_VERSION}\";
inline constexpr const char kBuild[] = \"${build}\";
}  // namespace quiv::version
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
