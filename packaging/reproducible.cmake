# Run by CPack on each package it has made, before it writes the checksum.
#
# CPack 3.25 stores in its archives the builder's user and group, the modes
# its umask gave, the order in which the file system lists a folder and, in a
# zip, local times; and it cannot write the .deb field Multi-Arch. Each
# package is unpacked and packed again: the tarball and the zip by the recipe
# of archive.cmake, the .deb by dpkg-deb, which does the same, with the
# modes set here and Multi-Arch: foreign added.
# The .msi (and the External generator's .json beside it) is left as
# packaging/msi.cmake made it, which fixes its clock and codes. The .rpm is left as rpmbuild made it, and checked: the macros CPack gave it
# (CPACK_RPM_SPEC_MORE_DEFINE) have it store the source time and no host of
# the machine, its files owned by root, and it sorts them itself; its header
# holds the digests and sizes of what it packs, which no repacking outside
# rpmbuild keeps true. An rpmbuild that ignores those macros (those before
# 4.14 do not know them) would store this machine's times: that stops here.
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
  elseif(name MATCHES "\\.(msi|json)$")
    # The .msi is made with its times and codes fixed by msi.cmake itself;
    # the .json is the External generator's account of what it staged for
    # it, no asset of a release.
  elseif(name MATCHES "\\.rpm$")
    string(REGEX MATCH "%define _buildhost ([^\n]+)" host "${CPACK_RPM_SPEC_MORE_DEFINE}")
    set(host "${CMAKE_MATCH_1}")
    execute_process(COMMAND rpm -qp --qf
        "%{BUILDTIME} %{BUILDHOST}\n[%{FILEMTIMES} %{FILEUSERNAME}:%{FILEGROUPNAME} %{FILEMODES:octal} %{FILENAMES}\n]"
        ${package}
      OUTPUT_VARIABLE header RESULT_VARIABLE failed)
    if(failed OR host STREQUAL "")
      message(FATAL_ERROR "reproducible.cmake: rpm -qp ${name}: ${failed}; the host CPack gives: ${host}")
    endif()
    string(REGEX REPLACE "\n$" "" header "${header}")
    string(REPLACE "\n" ";" lines "${header}")
    list(POP_FRONT lines built)
    if(NOT built STREQUAL "${epoch} ${host}")
      message(FATAL_ERROR "reproducible.cmake: ${name} was built at ${built}, not at ${epoch} on ${host}")
    endif()
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "^${epoch} root:root (40755|100755|100644) /")
        message(FATAL_ERROR "reproducible.cmake: ${name}: not dated ${epoch}, owned by root, 0755 or 0644: ${line}")
      endif()
    endforeach()
  else()
    message(FATAL_ERROR "reproducible.cmake: no recipe for ${name}")
  endif()
  file(REMOVE_RECURSE ${work})
endforeach()
