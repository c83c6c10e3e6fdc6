# Writes korvane-client.pc for the prefix being installed to and installs
# it. The install rule before this one sets KORVANE_PC_TEMPLATE,
# KORVANE_PC_WORK_DIR, KORVANE_PC_VERSION, and the directories
# KORVANE_LIBDIR and KORVANE_INCLUDEDIR (each relative to the prefix, or
# absolute).

set(KORVANE_FULL_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${KORVANE_${dir}}")
    set(KORVANE_FULL_${dir} "${KORVANE_${dir}}")
  else()
    set(KORVANE_FULL_${dir} "${CMAKE_INSTALL_PREFIX}/${KORVANE_${dir}}")
  endif()
endforeach()

# A copy of its own for each destination, so that installs to different
# places at the same time do not write over each other's copy.
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(pc_dir "${KORVANE_PC_WORK_DIR}/${destination}")
configure_file("${KORVANE_PC_TEMPLATE}" "${pc_dir}/korvane-client.pc" @ONLY)
file(INSTALL DESTINATION "${KORVANE_FULL_LIBDIR}/pkgconfig" TYPE FILE FILES "${pc_dir}/korvane-client.pc")
file(REMOVE_RECURSE "${pc_dir}")
