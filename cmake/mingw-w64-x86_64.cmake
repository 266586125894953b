# Cross build for 64-bit Windows with MinGW-w64 (Debian's
# g++-mingw-w64-x86-64-posix); the tests run the executable under Wine
# (Debian's wine64).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(WINE NAMES wine64 wine PATHS /usr/lib/wine)
get_property(warned GLOBAL PROPERTY SEGUNDOS_NO_EMULATOR)
if(WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE})
elseif(NOT warned AND NOT CMAKE_PROJECT_NAME STREQUAL "CMAKE_TRY_COMPILE")
  # This file is read more than once a configure: warn once.
  set_property(GLOBAL PROPERTY SEGUNDOS_NO_EMULATOR TRUE)
  message(WARNING "no wine64: the tests cannot run segundos.exe here; "
    "Debian's package wine64 has it")
endif()
