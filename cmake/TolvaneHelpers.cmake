# Shared helpers for every folder's CMakeLists.txt.

# Warnings for our own code; third-party headers come in through imported targets, which are SYSTEM.
function(tolvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# A production library marked UNITY compiles its files TOLVANE_UNITY_BATCH_SIZE to a unit, as the
# tests do: much of a file's time goes on the shared headers and the JSON record templates, which a
# unit then parses and instantiates once for all its files. OFF gives one unit per file everywhere
# (to check that each file includes what it uses, or to find which file of a unit a fault is in).
option(TOLVANE_UNITY_BUILD "Compile the libraries marked UNITY several files to a unit" ON)
# Files to a unit, for the tests and the UNITY libraries alike. Each unit pays its shared headers
# and record templates once, so fewer units cost less CPU: sixteen took about a fifth less for the
# clean build than eight, and one unit a target (0) a tenth to a third less again for the targets
# of more than sixteen files (CONTRIBUTING.md, "CI time"). A two-core build still has a hundred
# other units to run beside its longest one.
set(TOLVANE_UNITY_BATCH_SIZE 0 CACHE STRING "Files compiled to one unit in a unity build (0: all of a target)")

# tolvane_library(<name> [OBJECT] [UNITY] [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# A library with no sources becomes an INTERFACE (header-only) library. OBJECT makes one part of a
# larger library: its objects go whole into the library that links it, so a shared library keeps
# every entry point of its parts (a static archive would give only the ones something calls).
# Includes are written from the repository root. With UNITY, as in the tests, the names in one
# file's anonymous namespace share a unit with those of the other files of its batch, so a second
# kLogTarget fails to compile, and a second helper of the same name with other parameters joins the
# first one's overloads: name such helpers for their file, share them in a header, or leave UNITY
# off.
function(tolvane_library name)
  cmake_parse_arguments(ARG "OBJECT;UNITY" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    if(ARG_OBJECT)
      add_library(${name} OBJECT ${ARG_SOURCES})
    else()
      add_library(${name} STATIC ${ARG_SOURCES})
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    if(TOLVANE_UNITY_BUILD AND ARG_UNITY)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TOLVANE_UNITY_BATCH_SIZE})
    endif()
    tolvane_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# tolvane_executable(<name> SOURCES ... [DEPS ...])
function(tolvane_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  tolvane_warnings(${name})
endfunction()

# Every test executable reuses one precompiled GoogleTest/GMock header, built once by the carrier
# below, so adding a test executable adds a link but no second build of the header. Reuse needs the
# same compile flags everywhere: the carrier is an executable like the tests (same -fPIE), links the
# same GoogleTest targets, and is made here in the top folder, so the sanitizer options apply to it
# as to every test. Test files are built at -O0: their compile takes 0.83 of -O1's CPU time (and
# -O1 about three quarters of -O2's), while a test run spends its time in the code under test,
# which keeps the project's -O2. The carrier takes the same level, or the header could not be
# reused.
set(TOLVANE_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h>)
add_executable(tolvane_test_pch ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
target_link_libraries(tolvane_test_pch PRIVATE GTest::gmock GTest::gtest GTest::gtest_main)
target_precompile_headers(tolvane_test_pch PRIVATE ${TOLVANE_TEST_PCH_HEADERS})
target_compile_options(tolvane_test_pch PRIVATE -O0)
tolvane_warnings(tolvane_test_pch)

include(TolvaneTestHome)

# tolvane_test(<name> SOURCES ... [DEPS ...] [PCH <header> ...] [ENVIRONMENT <VAR=value> ...]
#              [COST <seconds>])
# One GoogleTest executable per library, and one CTest test that runs it: its cases run one after
# another in one process, as GoogleTest runs them, each case reported in
# <build>/test-reports/<name>.xml (scripts/test prints the slowest of them). A process per case cost
# a start and every shared set-up again for each of about four thousand cases, half of the stage's
# CPU. One case alone: <build>/<folder>/<name> --gtest_filter=<Suite.Case>. ENVIRONMENT is set for
# the run. COST is about how long the run takes on two quiet cores, for executables of ten seconds
# or more: a parallel run starts them first, or a fresh machine (with no times of its own from an
# earlier run) can start the longest last and wait on it alone. Its files are compiled
# TOLVANE_UNITY_BATCH_SIZE to a unit (a unity build), which parses the shared headers and
# instantiates the shared templates once per unit: names in one test file's anonymous namespace must
# therefore differ from those of the other files of the same executable. PCH gives the executable
# its own precompiled header, GoogleTest plus the given headers, in place of the shared one: for
# tests whose every file includes the same heavy header.
function(tolvane_test name)
  cmake_parse_arguments(ARG "" "COST" "SOURCES;DEPS;PCH;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  # testing_test_main clears the proxy variables before any case runs.
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest testing_test_main)
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${TOLVANE_TEST_PCH_HEADERS} ${ARG_PCH})
  else()
    target_precompile_headers(${name} REUSE_FROM tolvane_test_pch)
  endif()
  target_compile_options(${name} PRIVATE -O0)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TOLVANE_UNITY_BATCH_SIZE})
  tolvane_warnings(${name})
  tolvane_add_gtest(${name} ${name} ENVIRONMENT ${ARG_ENVIRONMENT} COST ${ARG_COST})
endfunction()

# tolvane_add_gtest(<test name> <GoogleTest executable target> [ENVIRONMENT <VAR=value> ...]
#                   [COST <seconds>]): the CTest test that runs every case of the executable in its
# own folder and writes their report.
function(tolvane_add_gtest test target)
  cmake_parse_arguments(ARG "" "COST" "ENVIRONMENT" ${ARGN})
  add_test(NAME ${test}
    COMMAND ${target} --gtest_output=xml:${CMAKE_BINARY_DIR}/test-reports/${test}.xml
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(ARG_ENVIRONMENT)
    set_tests_properties(${test} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  if(ARG_COST)
    set_tests_properties(${test} PROPERTIES COST ${ARG_COST})
  endif()
  tolvane_give_home(${test})
endfunction()

# tolvane_bench(<name> SOURCES ... [DEPS ...]): built unless TOLVANE_BENCH is off, never run by CI.
function(tolvane_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  tolvane_warnings(${name})
endfunction()
