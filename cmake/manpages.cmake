# Manual pages, made at build time from one source each, compressed as
# Debian wants them and installed with their program:
#
#   korvane_help2man_page(PROGRAM target-or-path NAME "what it is"
#                         COMPONENT component [PAGE name] [COMMANDS])
#     help2man over the program's --help and --version; with COMMANDS, a
#     section per subcommand, from `PROGRAM COMMAND --help` for each
#     command its --help lists. PAGE names the page when the program's
#     file name is not the command's name (a script, say); ENV gives
#     variables the program needs to run from the build tree.
#   korvane_pandoc_page(NAME name SOURCE page.md COMPONENT component)
#     pandoc over a Markdown page of docs/man/; a line
#     <!-- include PAGE from "HEADING" to "HEADING" --> in it stands for
#     the lines of docs/PAGE from the first heading up to the second, with
#     their "## " headings made sections of the manual page, so that what
#     the docs page says is written once.
#
# Every page is in section 1: the programs are all in bin/.
find_program(HELP2MAN_EXECUTABLE help2man REQUIRED)
find_program(PANDOC_EXECUTABLE pandoc REQUIRED)
find_program(GZIP_EXECUTABLE gzip REQUIRED)

set(korvane_man_dir ${PROJECT_BINARY_DIR}/man)
set(korvane_man_scripts ${CMAKE_CURRENT_LIST_DIR})

function(korvane_install_page page component)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${page} > ${page}.gz
    DEPENDS ${page}
    VERBATIM)
  get_filename_component(name ${page} NAME)
  add_custom_target(korvane_man_${name} ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()

function(korvane_help2man_page)
  cmake_parse_arguments(ARG "COMMANDS" "PROGRAM;NAME;COMPONENT;PAGE" "ENV;DEPENDS" ${ARGN})
  if(TARGET ${ARG_PROGRAM})
    set(program $<TARGET_FILE:${ARG_PROGRAM}>)
  else()
    set(program ${ARG_PROGRAM})
  endif()
  if(NOT ARG_PAGE)
    get_filename_component(ARG_PAGE ${ARG_PROGRAM} NAME)
  endif()
  set(page ${korvane_man_dir}/${ARG_PAGE}.1)
  set(include_option)
  set(depends ${ARG_PROGRAM} ${ARG_DEPENDS})
  if(ARG_COMMANDS)
    set(include ${korvane_man_dir}/${ARG_PAGE}.h2m)
    add_custom_command(OUTPUT ${include}
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=${program} -DOUTPUT=${include}
              -P ${korvane_man_scripts}/man_commands.cmake
      DEPENDS ${ARG_PROGRAM} ${korvane_man_scripts}/man_commands.cmake
      VERBATIM)
    set(include_option --include=${include})
    list(APPEND depends ${include})
  endif()
  # A sanitized build's program runs here too; what it leaves at exit
  # after printing its help is no concern of the page's.
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 ${ARG_ENV}
            ${HELP2MAN_EXECUTABLE} --no-info --section=1 --name=${ARG_NAME} ${include_option} --output=${page}
            ${program}
    DEPENDS ${depends}
    VERBATIM)
  korvane_install_page(${page} ${ARG_COMPONENT})
endfunction()

function(korvane_pandoc_page)
  cmake_parse_arguments(ARG "" "NAME;SOURCE;COMPONENT" "" ${ARGN})
  set(page ${korvane_man_dir}/${ARG_NAME}.1)
  set(markdown ${korvane_man_dir}/${ARG_NAME}.md)
  file(GLOB docs_pages ${PROJECT_SOURCE_DIR}/docs/*.md)
  add_custom_command(OUTPUT ${markdown}
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${ARG_SOURCE} -DDOCS=${PROJECT_SOURCE_DIR}/docs -DOUTPUT=${markdown}
            -P ${korvane_man_scripts}/man_includes.cmake
    DEPENDS ${ARG_SOURCE} ${docs_pages} ${korvane_man_scripts}/man_includes.cmake
    VERBATIM)
  add_custom_command(OUTPUT ${page}
    COMMAND ${PANDOC_EXECUTABLE} --standalone --from=markdown --to=man --output=${page} ${markdown}
    DEPENDS ${markdown}
    VERBATIM)
  korvane_install_page(${page} ${ARG_COMPONENT})
endfunction()
