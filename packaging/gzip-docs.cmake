# Run by CPack on the staged files before it packs them: manual pages and the
# Debian changelog are shipped compressed, with no name or time stored in them,
# so the same sources give the same bytes. Then every staged file and folder
# is dated SOURCE_DATE_EPOCH: rpmbuild packs the times it finds, and brings
# down to that time only those later than it, so a file of the sources left
# untouched since before the last commit would keep its own.
file(GLOB_RECURSE docs LIST_DIRECTORIES false
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.1"
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/changelog")
foreach(doc IN LISTS docs)
  execute_process(COMMAND gzip -9nf "${doc}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${doc}: ${failed}")
  endif()
endforeach()

execute_process(COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -mindepth 1
    -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "touch ${CPACK_TEMPORARY_INSTALL_DIRECTORY}: ${failed}")
endif()
