# Runs cases of exit_without_shutdown one after the other, each in a process of its own, over one
# copy of the plug-in folder and one token state folder made for the run and removed afterwards:
# a later case finds the PIN cache and the token state an earlier one left. Every process must
# exit with status 0.
# -DHOST=<program> -DFOLDER=<folder of the plug-in image> -DIMAGE=<image file name> -DCASES=<a|b|...>
# [-DWRAPPER=<command|argument|...>] (a command the processes run under, such as valgrind)
string(REPLACE "|" ";" cases "${CASES}")
string(REPLACE "|" ";" wrapper "${WRAPPER}")
string(RANDOM LENGTH 12 suffix)
set(work "$ENV{TMPDIR}")
if(NOT work)
  set(work /tmp)
endif()
set(work "${work}/kl-exit-cases-${suffix}")
file(MAKE_DIRECTORY "${work}/plugin" "${work}/token")
file(CHMOD "${work}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(GLOB files "${FOLDER}/*")
file(COPY ${files} DESTINATION "${work}/plugin")
set(ENV{KLSOFT_STATE} "${work}/token")

set(failed "")
foreach(case IN LISTS cases)
  message("case: ${case}")
  execute_process(COMMAND ${wrapper} "${HOST}" "${work}/plugin/${IMAGE}" "${case}" RESULT_VARIABLE result)
  if(NOT result STREQUAL "0")
    set(failed "${case} (status ${result})")
    break()
  endif()
endforeach()
file(REMOVE_RECURSE "${work}")
if(failed)
  message(FATAL_ERROR "a host that ends without NP_Shutdown failed at ${failed}")
endif()
