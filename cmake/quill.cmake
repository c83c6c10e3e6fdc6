# Finds Quill, held to the one major version Korvane's logging is written
# against. Another major changes the API, so moving to it is a decision
# (this file and the pin in scripts/setup.sh, together), never an accident
# of what a machine happens to have installed.
set(korvane_quill_major 13)
math(EXPR korvane_quill_next_major "${korvane_quill_major} + 1")

find_package(quill CONFIG QUIET)
if(NOT quill_FOUND)
  message(FATAL_ERROR "Quill (CMake package quill) not found: run scripts/setup.sh")
endif()
if(quill_VERSION VERSION_LESS "${korvane_quill_major}" OR quill_VERSION VERSION_GREATER_EQUAL "${korvane_quill_next_major}")
  message(FATAL_ERROR "Quill ${quill_VERSION} found, but Korvane is written for Quill ${korvane_quill_major}.x; "
                      "moving to another major is a decision, not an upgrade: run scripts/setup.sh for Quill ${korvane_quill_major}")
endif()
