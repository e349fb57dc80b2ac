# Every CTest test runs with HOME and the XDG folders pointing at one empty folder of the build,
# the home it is given, and TMPDIR at the empty folder tmp/ in it; the last test of a run fails when
# anything was left in either. The shared test main moves each GoogleTest executable into a private
# folder of its own inside that tmp/ (its home and its temporary folder), removed at its end, so
# nothing should remain: a test (or a child program it starts) that writes into the home of whoever
# runs the suite, or leaves files behind in the temporary folder, shows up here instead of in a
# developer's real data or in /tmp. The path stays short: unix sockets made below it (a test bus, a
# test sound server) must fit in 107 bytes; below a build folder with a long path the test main
# makes its private folder in /tmp instead.
set(TOLVANE_GIVEN_TEST_HOME ${CMAKE_BINARY_DIR}/test-home)

# tolvane_give_home(<test> ...): called in the folder that added the tests (CMake sets a test's
# properties only from there).
function(tolvane_give_home)
  set(home ${TOLVANE_GIVEN_TEST_HOME})
  foreach(test IN LISTS ARGN)
    get_test_property(${test} ENVIRONMENT environment)
    if(NOT environment)
      set(environment)
    endif()
    list(PREPEND environment HOME=${home} XDG_DATA_HOME=${home}/.local/share XDG_CONFIG_HOME=${home}/.config
      XDG_CACHE_HOME=${home}/.cache XDG_STATE_HOME=${home}/.local/state TMPDIR=${home}/tmp
      TOLVANE_TEST_GIVEN_HOME=${home})
    set_tests_properties(${test} PROPERTIES ENVIRONMENT "${environment}")
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED given_home)
  endforeach()
endfunction()

# The first and the last test of every run: the given home (and its tmp/) made empty, then found
# still empty.
function(tolvane_given_home_checks)
  set(home ${TOLVANE_GIVEN_TEST_HOME})
  add_test(NAME test_home_prepare
    COMMAND ${CMAKE_COMMAND} -DHOME_FOLDER=${home} -DMODE=prepare -P ${PROJECT_SOURCE_DIR}/cmake/check_test_home.cmake)
  add_test(NAME test_home_left_untouched
    COMMAND ${CMAKE_COMMAND} -DHOME_FOLDER=${home} -DMODE=check -P ${PROJECT_SOURCE_DIR}/cmake/check_test_home.cmake)
  set_tests_properties(test_home_prepare PROPERTIES FIXTURES_SETUP given_home)
  set_tests_properties(test_home_left_untouched PROPERTIES FIXTURES_CLEANUP given_home)
endfunction()
