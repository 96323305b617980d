# Runs a command once for each run, one after the other, each in a process of its own, over one
# private work folder made for the sequence and removed afterwards: a later run finds what an
# earlier one left there (a plug-in folder with its PIN cache, a token state).
# -DCOMMAND=<word|word|...> -DRUNS=<run|run|...>: in the command's words "@WORK@" stands for the
# work folder and "@RUN@" for the run. Every run must exit with status 0.
string(REPLACE "|" ";" runs "${RUNS}")
string(RANDOM LENGTH 12 suffix)
set(work "$ENV{TMPDIR}")
if(NOT work)
  set(work /tmp)
endif()
set(work "${work}/kl-sequence-${suffix}")
file(MAKE_DIRECTORY "${work}")
file(CHMOD "${work}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

set(failed "")
foreach(run IN LISTS runs)
  message("run: ${run}")
  string(REPLACE "@WORK@" "${work}" command "${COMMAND}")
  string(REPLACE "@RUN@" "${run}" command "${command}")
  string(REPLACE "|" ";" command "${command}")
  execute_process(COMMAND ${command} RESULT_VARIABLE result)
  if(NOT result STREQUAL "0")
    set(failed "${run} (status ${result})")
    break()
  endif()
endforeach()
file(REMOVE_RECURSE "${work}")
if(failed)
  message(FATAL_ERROR "sequence failed at ${failed}")
endif()
