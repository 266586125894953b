# The Authenticode signing of a Windows package's files, in the package step.
#
#   segundos_authenticode(FILE...)
#
# signs each FILE in place where the environment names a signing folder,
# SEGUNDOS_AUTHENTICODE (packaging/release.sh --sign-windows or
# --attach-windows-signatures makes one; its header and packaging/
# authenticode.py's say what it holds), dated SOURCE_DATE_EPOCH, and does
# nothing where it names none. A signing that fails stops the package step.
function(segundos_authenticode)
  if(NOT DEFINED ENV{SEGUNDOS_AUTHENTICODE})
    return()
  endif()
  execute_process(COMMAND ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/authenticode.py sign ${ARGN}
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "authenticode.cmake: the signing of ${ARGN} failed: ${failed}")
  endif()
endfunction()
