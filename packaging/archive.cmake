# The one recipe for every archive of a release: the tarballs, the zip and the
# source tarball (a .deb is packed by dpkg-deb, which orders it the same way).
#
#   reproducible_archive(FOLDER TOP OUTPUT EPOCH)
#
# packs the folder TOP, in FOLDER, into OUTPUT, a .tar.gz or a .zip: every
# folder and executable 0755 and every other file 0644, whatever the umask
# was; entries in the order `tar --sort=name` gives (each folder's entries by
# name, a folder's contents right after it); every time EPOCH; a tarball owned
# by root (0/0), in GNU format, gzip storing no name or time; a zip with times
# in UTC and no extra fields (uid/gid, other times). The same files give the
# same bytes for anyone.

function(reproducible_archive folder top output epoch)
  execute_process(COMMAND chmod -R u=rwX,go=rX ${top}
    WORKING_DIRECTORY ${folder} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "reproducible_archive: chmod ${folder}/${top}: ${failed}")
  endif()
  set(tar tar --sort=name --format=gnu --owner=root:0 --group=root:0 --mtime=@${epoch})
  if(output MATCHES "\\.tar\\.gz$")
    execute_process(
      COMMAND ${tar} -cf - ${top}
      COMMAND gzip -9n
      WORKING_DIRECTORY ${folder}
      OUTPUT_FILE ${output}
      RESULTS_VARIABLE results)
    set(want "0;0")
  elseif(output MATCHES "\\.zip$")
    execute_process(COMMAND find ${top} -exec touch -h -d @${epoch} {} +
      WORKING_DIRECTORY ${folder} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "reproducible_archive: touch: ${failed}")
    endif()
    file(REMOVE ${output})
    # zip takes its entries in the order tar lists them.
    execute_process(
      COMMAND ${tar} -cf - ${top}
      COMMAND tar -tf -
      COMMAND env TZ=UTC zip -X -q -9 -@ ${output}
      WORKING_DIRECTORY ${folder}
      RESULTS_VARIABLE results)
    set(want "0;0;0")
  else()
    message(FATAL_ERROR "reproducible_archive: no recipe for ${output}")
  endif()
  if(NOT results STREQUAL want)
    message(FATAL_ERROR "reproducible_archive: ${output}: ${results}")
  endif()
endfunction()
