# quorvel_git_commit_time(<source dir> <out var>): the committer time of HEAD
# as "YYYY-MM-DDTHH:MM:SSZ" in UTC, or "" when there is none. git formats
# "format-local" dates in the zone of TZ, so it is run with TZ=UTC whatever
# the build machine's zone is.
function(quorvel_git_commit_time source_dir out_var)
  set(_time "")
  if(GIT_EXECUTABLE)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
        ${GIT_EXECUTABLE} show -s --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ HEAD
      WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE _time
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      set(_time "")
    endif()
  endif()
  set(${out_var} "${_time}" PARENT_SCOPE)
endfunction()
