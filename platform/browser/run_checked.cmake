# Runs a command and checks how it ended: by its exit status and, when asked, by its output. A
# test that reads its output alone passes whatever status its program ends with, a sanitizer's
# finding printed after the awaited output included.
# -DCOMMAND=<word|word|...> -DSTATUS=<the exit status the command must end with>
# [-DOUTPUT=<regular expression its output, standard output and standard error as written, must
# match>]. The output is shown whatever the outcome.
string(REPLACE "|" ";" command "${COMMAND}")
execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")
if(NOT status STREQUAL STATUS)
  message(FATAL_ERROR "the command ended with status ${status}, not ${STATUS}")
endif()
if(DEFINED OUTPUT AND NOT output MATCHES "${OUTPUT}")
  message(FATAL_ERROR "the output does not match \"${OUTPUT}\"")
endif()
