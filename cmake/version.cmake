# Captures the source-control state when the build is configured: the revision,
# its commit time (as text, and in seconds for the package), whether the
# working tree was modified and whether the commit is the release of the
# project's version (tagged v<version>; configure again after tagging). A
# build outside a git checkout simply has none of these.
find_package(Git QUIET)
include(${CMAKE_CURRENT_LIST_DIR}/git_commit_time.cmake)
set(QUORVEL_GIT_REVISION "")
set(QUORVEL_GIT_TIME "")
set(QUORVEL_GIT_MODIFIED "false")
set(QUORVEL_GIT_EPOCH "")
set(QUORVEL_GIT_RELEASE "false")
if(GIT_FOUND AND EXISTS "${CMAKE_SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE QUORVEL_GIT_REVISION
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rev_rc)
  if(NOT _rev_rc EQUAL 0)
    set(QUORVEL_GIT_REVISION "")
  else()
    quorvel_git_commit_time(${CMAKE_SOURCE_DIR} QUORVEL_GIT_TIME)
    execute_process(COMMAND ${GIT_EXECUTABLE} show -s --format=%ct HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE QUORVEL_GIT_EPOCH
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} tag --points-at HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _tags
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REPLACE "\n" ";" _tags "${_tags}")
    if("v${PROJECT_VERSION}" IN_LIST _tags)
      set(QUORVEL_GIT_RELEASE "true")
    endif()
    execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _status
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT _status STREQUAL "")
      set(QUORVEL_GIT_MODIFIED "true")
    endif()
  endif()
  # Reconfigure when HEAD moves (a commit writes the branch's ref, a checkout
  # HEAD itself) or the index changes, so the embedded revision and the
  # package version stay true. git names the files: in a worktree they lie
  # outside the source tree.
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --symbolic-full-name HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _head_ref
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(_git_files HEAD index packed-refs)
  if(_head_ref MATCHES "^refs/")
    list(APPEND _git_files ${_head_ref})
  endif()
  foreach(_file IN LISTS _git_files)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-path ${_file}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _path
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_path AND EXISTS "${_path}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_path}")
    endif()
  endforeach()
endif()
string(TIMESTAMP QUORVEL_BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
