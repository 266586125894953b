# Cross build for Linux on another CPU with one of Debian's cross compilers
# (g++-TRIPLET, e.g. g++-aarch64-linux-gnu); the tests run the executable
# under qemu-user (Debian's qemu-user-static). Set, as cache variables:
#   SEGUNDOS_TRIPLET  the compiler's target, e.g. aarch64-linux-gnu
#   SEGUNDOS_QEMU     qemu's name for the CPU, e.g. aarch64; empty where this
#                     machine runs the program itself (i686 on x86_64)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SEGUNDOS_TRIPLET SEGUNDOS_QEMU)
if(NOT SEGUNDOS_TRIPLET)
  message(FATAL_ERROR "linux-qemu.cmake needs SEGUNDOS_TRIPLET")
endif()

set(CMAKE_SYSTEM_NAME Linux)
# The CPU as `uname -m` names it there: Debian's armhf is ARMv7.
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${SEGUNDOS_TRIPLET}")
if(SEGUNDOS_TRIPLET MATCHES "^arm.*-gnueabihf$")
  set(CMAKE_SYSTEM_PROCESSOR armv7l)
endif()

set(CMAKE_CXX_COMPILER ${SEGUNDOS_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${SEGUNDOS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The tests run the program under qemu-user, or itself where SEGUNDOS_QEMU is
# empty. This file is read more than once a configure: warn once.
if(SEGUNDOS_QEMU)
  find_program(SEGUNDOS_QEMU_PROGRAM NAMES qemu-${SEGUNDOS_QEMU}-static qemu-${SEGUNDOS_QEMU})
  get_property(warned GLOBAL PROPERTY SEGUNDOS_NO_EMULATOR)
  if(SEGUNDOS_QEMU_PROGRAM)
    # -L: where a dynamic build finds the target's loader and libraries.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${SEGUNDOS_QEMU_PROGRAM} -L /usr/${SEGUNDOS_TRIPLET})
  elseif(NOT warned AND NOT CMAKE_PROJECT_NAME STREQUAL "CMAKE_TRY_COMPILE")
    set_property(GLOBAL PROPERTY SEGUNDOS_NO_EMULATOR TRUE)
    message(WARNING "no qemu-${SEGUNDOS_QEMU}-static: the tests cannot run the "
      "${SEGUNDOS_TRIPLET} program here; Debian's package qemu-user-static has it")
  endif()
endif()
