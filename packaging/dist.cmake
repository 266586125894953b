# cmake -DGIT=git -DSOURCE_DIR=DIR -DNAME=segundos-VERSION -DDATE_FILE=NAME
#       -DEPOCH=TIME -P dist.cmake
#
# Writes NAME.tar.gz and NAME.tar.gz.sha256 in the current folder: the files
# of the last commit under one folder NAME/, and two files more: DATE_FILE,
# which holds EPOCH, the time of the sources as the configure found it, for
# builds from the tarball, where there is no git to ask, and .source-commit,
# the full id of that commit on one line, which tells anyone holding the
# tarball what it was made from. It is packed by the recipe of archive.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/archive.cmake)
set(epoch ${EPOCH})
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --verify HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "git rev-parse: ${failed}")
endif()
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
  OUTPUT_VARIABLE changes RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "git status: ${failed}")
endif()
if(changes)
  message(WARNING "the tarball holds the last commit, not these changes:\n${changes}")
endif()

set(work ${CMAKE_CURRENT_BINARY_DIR}/dist-work)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
execute_process(
  COMMAND ${GIT} -C ${SOURCE_DIR} archive --format=tar --prefix=${NAME}/ HEAD
  COMMAND tar -xf - -C ${work}
  RESULTS_VARIABLE results)
if(NOT results STREQUAL "0;0")
  message(FATAL_ERROR "git archive | tar: ${results}")
endif()
file(WRITE ${work}/${NAME}/${DATE_FILE} "${epoch}\n")
file(WRITE ${work}/${NAME}/.source-commit "${commit}\n")
reproducible_archive(${work} ${NAME} ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.tar.gz ${epoch})
file(REMOVE_RECURSE ${work})
file(SHA256 ${NAME}.tar.gz sum)
file(WRITE ${NAME}.tar.gz.sha256 "${sum}  ${NAME}.tar.gz\n")
message(STATUS "segundos: ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.tar.gz")
