# Run by CPack on the staged files before it packs them: manual pages and the
# Debian changelog are shipped compressed, with no name or time stored in them,
# so the same sources give the same bytes.
file(GLOB_RECURSE docs LIST_DIRECTORIES false
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.1"
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/changelog")
foreach(doc IN LISTS docs)
  execute_process(COMMAND gzip -9nf "${doc}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${doc}: ${failed}")
  endif()
endforeach()
