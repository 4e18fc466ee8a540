# GoogleTest from the distribution's source package, built for each target, and
# the one function through which every test program is registered.
#
# Each test program is one CTest entry: under Wine every entry costs a process
# start, so cases are grouped into programs, never registered one by one.
# Every program writes a GoogleTest XML report into QUIV_TEST_REPORT_DIR;
# scripts/test adds the reports up into its closing line.

set(QUIV_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS ${QUIV_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${QUIV_GTEST_SOURCE_DIR} "
                      "(Debian package googletest; scripts/test installs it)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${QUIV_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL SYSTEM)

set(QUIV_TEST_REPORT_DIR ${CMAKE_BINARY_DIR}/test-reports)
file(MAKE_DIRECTORY ${QUIV_TEST_REPORT_DIR})
# Under Wine the program sees the host file system as drive Z:.
if(WIN32)
  set(QUIV_TEST_REPORT_PATH "Z:${QUIV_TEST_REPORT_DIR}")
  # The Windows tests that drive the launcher against real peers run the
  # update server, cvftool and quiv-release of the native build.
  set(QUIV_HOST_BUILD_DIR ${CMAKE_SOURCE_DIR}/build/host CACHE PATH
      "Native build tree whose tools the Windows end-to-end tests use")
else()
  set(QUIV_TEST_REPORT_PATH "${QUIV_TEST_REPORT_DIR}")
endif()

# quiv_test_needs(<test> <target or file>...)
# Names what a test runs besides the programs its command line names: targets
# of this build tree, or files (such as the host build's tools, which the
# Windows tests run: ${QUIV_HOST_BUILD_DIR}/cvftool). They become the test's
# REQUIRED_FILES, so CTest refuses to run it while one is missing, and
# `scripts/test -R` builds exactly these and the programs in the command line.
# A test that is handed a whole build tree (the end-to-end scenarios' --win32
# and --host) lists here what it uses from it; without the list, -R builds the
# whole tree for it. A test that runs nothing built names its own script.
# quiv_add_test names the test program itself.
function(quiv_test_needs test)
  set(_files)
  foreach(_item ${ARGN})
    if(TARGET ${_item})
      list(APPEND _files $<TARGET_FILE:${_item}>)
    else()
      list(APPEND _files ${_item})
    endif()
  endforeach()
  set_property(TEST ${test} APPEND PROPERTY REQUIRED_FILES ${_files})
endfunction()

# quiv_add_test(<name> SOURCES ... [LIBS ...] [NO_GTEST_MAIN] [GUI] [TIMEOUT s]
#               [ARGS ...] [ENV VAR=value ...])
# GUI marks a program that needs an X display under Wine (scripts/test provides one).
function(quiv_add_test name)
  cmake_parse_arguments(T "NO_GTEST_MAIN;GUI" "TIMEOUT" "SOURCES;LIBS;ARGS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_NO_GTEST_MAIN)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  add_test(NAME ${name} COMMAND ${name} ${T_ARGS})
  quiv_test_needs(${name} ${name})
  set(_env "GTEST_OUTPUT=xml:${QUIV_TEST_REPORT_PATH}/${name}.xml" ${T_ENV})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${_env}" TIMEOUT ${T_TIMEOUT})
  if(T_GUI)
    set_tests_properties(${name} PROPERTIES LABELS gui)
  endif()
endfunction()

# quiv_add_script_test(<name> COMMAND ... [TIMEOUT s] [ENV ...] [DEPENDS targets])
# A test driven by a script (end-to-end runs under Wine with real servers). It
# counts as one case in the closing line.
function(quiv_add_script_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "COMMAND;ENV" ${ARGN})
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 900)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENV}")
endfunction()
