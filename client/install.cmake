# What `cmake --install` and the Debian packages deliver of the client
# library: the shared library (component client), and everything needed to
# build against it (component client_dev): headers, the link to the shared
# library, the static archive, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

set(korvane_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/korvane)

# Shared libraries are not programs: read-only for all, as Debian wants.
install(TARGETS korvane_client_shared EXPORT korvane-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          COMPONENT client
          NAMELINK_COMPONENT client_dev
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(TARGETS korvane_client_static EXPORT korvane-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client_dev)
install(FILES
    ${PROJECT_SOURCE_DIR}/include/korvane/client.h
    ${PROJECT_SOURCE_DIR}/include/korvane/export.h
    ${PROJECT_BINARY_DIR}/include/korvane/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvane
  COMPONENT client_dev)

# find_package(korvane 0.3 CONFIG REQUIRED): korvane::client (shared) and
# korvane::client_static. Before 1.0 a minor release may change the API, so
# a request for 0.3 accepts 0.3.x only.
install(EXPORT korvane-targets NAMESPACE korvane:: DESTINATION ${korvane_cmake_dir} COMPONENT client_dev)
configure_package_config_file(korvane-config.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/korvane-config.cmake
  INSTALL_DESTINATION ${korvane_cmake_dir}
  NO_SET_AND_CHECK_MACRO)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/korvane-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvane-config.cmake ${CMAKE_CURRENT_BINARY_DIR}/korvane-config-version.cmake
  DESTINATION ${korvane_cmake_dir}
  COMPONENT client_dev)

# korvane-client.pc names absolute directories, so it is written at install
# time, for the prefix actually installed to (`--prefix`, or /usr when
# packaging), as the server's unit is.
install(CODE "
  set(KORVANE_PC_TEMPLATE \"${CMAKE_CURRENT_SOURCE_DIR}/korvane-client.pc.in\")
  set(KORVANE_PC_WORK_DIR \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig\")
  set(KORVANE_PC_VERSION \"${PROJECT_VERSION}\")
  set(KORVANE_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(KORVANE_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
" COMPONENT client_dev)
install(SCRIPT install_pkgconfig.cmake COMPONENT client_dev)
