# The given home of the tests (see TolvaneTestHome.cmake): MODE=prepare empties it, MODE=check
# fails when the run left anything in it.
if(MODE STREQUAL "prepare")
  file(REMOVE_RECURSE ${HOME_FOLDER})
  file(MAKE_DIRECTORY ${HOME_FOLDER})
  return()
endif()
file(GLOB_RECURSE left LIST_DIRECTORIES true RELATIVE ${HOME_FOLDER} ${HOME_FOLDER}/* ${HOME_FOLDER}/.*)
if(left)
  list(JOIN left "\n  " listing)
  message(FATAL_ERROR "the tests wrote into the home they were given (${HOME_FOLDER}):\n  ${listing}")
endif()
