# Writes help2man's include file of a program's subcommands: a section
# COMMANDS with, for each command its --help lists, what
# `PROGRAM COMMAND --help` prints, as it prints it.
#   cmake -DPROGRAM=path -DOUTPUT=file -P man_commands.cmake

function(help_of out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 ${PROGRAM} ${ARGN} --help
                  OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGN} --help failed: ${status}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Text as roff shows it without filling: backslashes escaped, and no line
# taken for a request.
function(as_roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

help_of(overview)
get_filename_component(program_name ${PROGRAM} NAME)
string(REPLACE "\n" ";" lines "${overview}")
set(in_list FALSE)
set(commands)
foreach(line IN LISTS lines)
  if(line MATCHES "^Subcommands:$")
    set(in_list TRUE)
  elseif(in_list AND line MATCHES "^  ([a-z][a-z-]*) ")
    list(APPEND commands ${CMAKE_MATCH_1})
  elseif(in_list)
    break()
  endif()
endforeach()
if(NOT commands)
  message(FATAL_ERROR "${PROGRAM} --help lists no subcommands")
endif()

set(include "[COMMANDS]\n")
foreach(command IN LISTS commands)
  help_of(help ${command})
  as_roff(help "${help}")
  string(APPEND include ".SS \"${program_name} ${command}\"\n.nf\n${help}.fi\n")
endforeach()
file(WRITE ${OUTPUT} "${include}")
