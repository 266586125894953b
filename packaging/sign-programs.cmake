# Run by CPack on the staged files of a Windows package before it packs them
# (the zip, the .msi), first of the CPACK_PRE_BUILD_SCRIPTS: each .exe is
# signed there (packaging/authenticode.cmake), where the environment asks
# for it, so that the package holds the signed program and its checksum is
# that of the bytes published.
include(${CMAKE_CURRENT_LIST_DIR}/authenticode.cmake)
file(GLOB_RECURSE programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.exe")
if(DEFINED ENV{SEGUNDOS_AUTHENTICODE} AND NOT programs)
  message(FATAL_ERROR "sign-programs.cmake: no .exe to sign in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
if(programs)
  list(SORT programs)
  segundos_authenticode(${programs})
endif()
