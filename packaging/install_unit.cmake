# Writes a unit for the prefix being installed to and installs it, named as
# its template without ".in" (korvane.service.in gives korvane.service).
# The install rule before this one sets KORVANE_UNIT_TEMPLATE,
# KORVANE_UNIT_WORK_DIR, and the directories KORVANE_BINDIR, KORVANE_DOCDIR
# and KORVANE_UNITDIR (each relative to the prefix, or absolute).

foreach(dir BINDIR DOCDIR UNITDIR)
  if(IS_ABSOLUTE "${KORVANE_${dir}}")
    set(KORVANE_FULL_${dir} "${KORVANE_${dir}}")
  else()
    set(KORVANE_FULL_${dir} "${CMAKE_INSTALL_PREFIX}/${KORVANE_${dir}}")
  endif()
endforeach()
set(CMAKE_INSTALL_FULL_BINDIR "${KORVANE_FULL_BINDIR}")
set(CMAKE_INSTALL_FULL_DOCDIR "${KORVANE_FULL_DOCDIR}")

# A copy of its own for each destination, so that installs to different
# places at the same time do not write over each other's copy.
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(unit_dir "${KORVANE_UNIT_WORK_DIR}/${destination}")
get_filename_component(unit_name "${KORVANE_UNIT_TEMPLATE}" NAME_WLE)
configure_file("${KORVANE_UNIT_TEMPLATE}" "${unit_dir}/${unit_name}" @ONLY)
file(INSTALL DESTINATION "${KORVANE_FULL_UNITDIR}" TYPE FILE FILES "${unit_dir}/${unit_name}")
file(REMOVE_RECURSE "${unit_dir}")
