# Cross build for Linux on another CPU of packaging/cpus, with Debian's cross
# compiler for it (g++-TRIPLET); the tests run the program under qemu-user
# (Debian's qemu-user-static) as the oldest CPU model the table gives, or
# natively where the table names no qemu (i686 on x86_64). Set, as a cache
# variable:
#   SEGUNDOS_CPU  Debian's name for the CPU, as in packaging/cpus: arm64...
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SEGUNDOS_CPU)
include(${CMAKE_CURRENT_LIST_DIR}/cpus.cmake)
segundos_cpu(debian "${SEGUNDOS_CPU}")
if(NOT cpu_found)
  message(FATAL_ERROR "linux-qemu.cmake: SEGUNDOS_CPU is \"${SEGUNDOS_CPU}\", "
    "not the Debian name of a CPU in packaging/cpus")
endif()

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${cpu_triplet}")
set(CMAKE_CXX_COMPILER ${cpu_triplet}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${cpu_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# This file is read more than once a configure: warn once.
if(NOT cpu_qemu STREQUAL "-")
  find_program(SEGUNDOS_QEMU_PROGRAM NAMES qemu-${cpu_qemu}-static qemu-${cpu_qemu})
  get_property(warned GLOBAL PROPERTY SEGUNDOS_NO_EMULATOR)
  if(SEGUNDOS_QEMU_PROGRAM)
    string(REGEX MATCH "^[^,]+" oldest "${cpu_cpus}")
    # -L: where a dynamic build finds the target's loader and libraries.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${SEGUNDOS_QEMU_PROGRAM} -cpu ${oldest} -L /usr/${cpu_triplet})
  elseif(NOT warned AND NOT CMAKE_PROJECT_NAME STREQUAL "CMAKE_TRY_COMPILE")
    set_property(GLOBAL PROPERTY SEGUNDOS_NO_EMULATOR TRUE)
    message(WARNING "no qemu-${cpu_qemu}-static: the tests cannot run the "
      "${cpu_triplet} program here; Debian's package qemu-user-static has it")
  endif()
endif()
