# Run by CPack on each package it has made, before it writes the checksum.
#
# CPack 3.25 stores in its archives the builder's user and group, the modes
# its umask gave, the order in which the file system lists a folder and, in a
# zip, local times; and it cannot write the .deb field Multi-Arch. Each
# package is unpacked and packed again: the tarball and the zip by the recipe
# of archive.cmake, the .deb by dpkg-deb, which does the same, with the
# modes set here and Multi-Arch: foreign added.
include(${CMAKE_CURRENT_LIST_DIR}/archive.cmake)
set(epoch $ENV{SOURCE_DATE_EPOCH})
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "reproducible.cmake: SOURCE_DATE_EPOCH is not set")
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULTS_VARIABLE results)
  foreach(result IN LISTS results)
    if(NOT result STREQUAL "0")
      message(FATAL_ERROR "reproducible.cmake: ${ARGN}: ${results}")
    endif()
  endforeach()
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${package} NAME)
  set(work ${CPACK_TOPLEVEL_DIRECTORY}/reproducible/${name})
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work})
  if(name MATCHES "\\.deb$")
    run(dpkg-deb --raw-extract ${package} ${work}/root OUTPUT_QUIET)
    file(READ ${work}/root/DEBIAN/control control)
    if(NOT control MATCHES "\nMulti-Arch:")
      # The program runs for any architecture's scripts: nothing of it is
      # linked into another package.
      string(STRIP "${control}" control)
      file(WRITE ${work}/root/DEBIAN/control "${control}\nMulti-Arch: foreign\n")
    endif()
    run(chmod -R u=rwX,go=rX ${work}/root)
    file(REMOVE ${package})
    run(dpkg-deb --root-owner-group -Zxz --build ${work}/root ${package} OUTPUT_QUIET)
  elseif(name MATCHES "\\.(tar\\.gz|zip)$")
    if(name MATCHES "\\.zip$")
      run(${CMAKE_COMMAND} -E chdir ${work} ${CMAKE_COMMAND} -E tar xf ${package})
    else()
      run(tar -xzf ${package} -C ${work})
    endif()
    file(GLOB top RELATIVE ${work} ${work}/*)
    reproducible_archive(${work} "${top}" ${package} ${epoch})
  else()
    message(FATAL_ERROR "reproducible.cmake: no recipe for ${name}")
  endif()
  file(REMOVE_RECURSE ${work})
endforeach()
