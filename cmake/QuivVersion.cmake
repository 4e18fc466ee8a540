# The project's version and the build's: a header, QuivVersion.h, rewritten at
# every build when the checkout's commit changed (and only then, so nothing is
# rebuilt for nothing). Programs print it for --version.
#
#   quiv::version::kProject  the project's version, from project(... VERSION)
#   quiv::version::kBuild    the commit it was built from ("-dirty" when the
#                            tree had changes), or "unknown" outside git

set(QUIV_VERSION_HEADER ${CMAKE_BINARY_DIR}/generated/QuivVersion.h)
add_custom_target(quiv_version_header
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT=${QUIV_VERSION_HEADER}
          -DPROJECT_VERSION=${PROJECT_VERSION} -P ${CMAKE_CURRENT_LIST_DIR}/WriteQuivVersion.cmake
  BYPRODUCTS ${QUIV_VERSION_HEADER}
  COMMENT "" VERBATIM)
add_library(quiv_version INTERFACE)
add_dependencies(quiv_version quiv_version_header)
target_include_directories(quiv_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
