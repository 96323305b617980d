# Runs pages one after the other, each in a browser process of its own, over one plug-in folder
# and one token state folder made for the sequence and removed afterwards.
# -DKLBROWSER=<klbrowser> -DPLUGIN=<plug-in> -DDEADLINE_MS=<ms> -DPRELUDE=<a|b|...> -DRUNS=<p1|p2|...>
string(REPLACE "|" ";" prelude "${PRELUDE}")
string(REPLACE "|" ";" runs "${RUNS}")
string(RANDOM LENGTH 12 suffix)
set(work "$ENV{TMPDIR}")
if(NOT work)
  set(work /tmp)
endif()
set(work "${work}/klbrowser-sequence-${suffix}")
file(MAKE_DIRECTORY "${work}")
file(CHMOD "${work}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

set(failed "")
foreach(page IN LISTS runs)
  message("run: ${page}")
  execute_process(COMMAND "${KLBROWSER}" --plugin "${PLUGIN}" --plugin-folder "${work}/plugin"
                          --token-state "${work}/token" --deadline-ms "${DEADLINE_MS}" ${prelude} "${page}"
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    set(failed "${page} (status ${result})")
    break()
  endif()
endforeach()
file(REMOVE_RECURSE "${work}")
if(failed)
  message(FATAL_ERROR "page sequence failed at ${failed}")
endif()
