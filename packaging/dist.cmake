# cmake -DGIT=git -DSOURCE_DIR=DIR -DNAME=segundos-VERSION -DDATE_FILE=NAME -P dist.cmake
#
# Writes NAME.tar.gz and NAME.tar.gz.sha256 in the current folder: the files
# of the last commit under one folder NAME/, and two files more: DATE_FILE,
# which holds the time of the sources (SOURCE_DATE_EPOCH, else the commit's)
# for builds from the tarball, where there is no git to ask, and
# .source-commit, the full id of that commit on one line, which tells anyone
# holding the tarball what it was made from.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "git log: ${failed}")
  endif()
endif()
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
# The reproducible-builds recipe: paths in byte order, root the owner, one
# time, modes 0755 and 0644 whatever the umask; gzip -n stores no name or time.
execute_process(
  COMMAND find ${NAME}
  COMMAND env LC_ALL=C sort
  COMMAND tar -cf - --format=gnu --no-recursion -T - --owner=root:0 --group=root:0
    --mtime=@${epoch} --mode=u=rwX,go=rX
  COMMAND gzip -9n
  WORKING_DIRECTORY ${work}
  OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.tar.gz
  RESULTS_VARIABLE results)
if(NOT results STREQUAL "0;0;0;0")
  message(FATAL_ERROR "find | sort | tar | gzip: ${results}")
endif()
file(REMOVE_RECURSE ${work})
file(SHA256 ${NAME}.tar.gz sum)
file(WRITE ${NAME}.tar.gz.sha256 "${sum}  ${NAME}.tar.gz\n")
message(STATUS "segundos: ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.tar.gz")
