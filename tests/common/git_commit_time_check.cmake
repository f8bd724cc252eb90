# Run in script mode by ctest under a build-machine zone far from UTC:
#   cmake -DSOURCE_DIR=<checkout> -P git_commit_time_check.cmake
# The commit time embedded in the build must be HEAD's committer time in
# UTC. The expected text comes from git's Unix time, formatted by CMake
# (string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set).
find_package(Git QUIET)
if(NOT GIT_FOUND)
  message("no git: nothing to check")
  return()
endif()
execute_process(COMMAND ${GIT_EXECUTABLE} show -s --format=%ct HEAD WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE _epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message("not a git checkout: nothing to check")
  return()
endif()
set(ENV{SOURCE_DATE_EPOCH} "${_epoch}")
string(TIMESTAMP _want "%Y-%m-%dT%H:%M:%SZ" UTC)
unset(ENV{SOURCE_DATE_EPOCH})

include(${SOURCE_DIR}/cmake/git_commit_time.cmake)
quorvel_git_commit_time(${SOURCE_DIR} _got)
if(NOT _got STREQUAL _want)
  message(FATAL_ERROR "commit time ${_got} (TZ=$ENV{TZ}), want ${_want} (UTC)")
endif()
message("commit time ${_got}")
