# Install components and release packages.
#   Runtime  the program and its manual pages
#   Docs     the READMEs, LICENSE and CHANGELOG in the documentation folder
#            (plain installs)
#   Archive  the same and THIRD-PARTY-NOTICES at the top of the tarball and
#            the zip (on Windows the .txt files, also in the .msi)
#   Debian   the READMEs, copyright, changelog and lintian override of the .deb
#   RPM      the READMEs and THIRD-PARTY-NOTICES in the documentation folder,
#            LICENSE in the licenses folder, as the .rpm marks them (%doc,
#            %license)
# A plain `cmake --install` installs Runtime and Docs.

# The time of the sources, in this order: SOURCE_DATE_EPOCH; the file only
# the source tarball carries; the last commit, when this folder is the top
# of its own git checkout (not a tarball unpacked inside another one, nor a
# checkout git refuses to read); else the changelog's modification time.
set(source_date_file ${PROJECT_SOURCE_DIR}/.source-date-epoch)
set(source_date_epoch "")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(source_date_epoch $ENV{SOURCE_DATE_EPOCH})
elseif(EXISTS ${source_date_file})
  file(STRINGS ${source_date_file} source_date_epoch LIMIT_COUNT 1 REGEX "^[0-9]+$")
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE toplevel OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    get_filename_component(toplevel "${toplevel}" REALPATH)
    get_filename_component(here "${PROJECT_SOURCE_DIR}" REALPATH)
    if(toplevel STREQUAL here)
      set(segundos_git_checkout TRUE)
      execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE source_date_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
endif()
if(NOT source_date_epoch MATCHES "^[0-9]+$")
  file(TIMESTAMP ${PROJECT_SOURCE_DIR}/CHANGELOG.md source_date_epoch "%s" UTC)
  message(STATUS "segundos: packages dated by CHANGELOG.md's modification time: "
    "no SOURCE_DATE_EPOCH, no .source-date-epoch, no git history of this folder")
endif()

# The READMEs as a package holds them: a link to a file of the package is
# renamed as the package names it, a link to a file it lacks becomes plain text.
#   package_readme(SOURCE DESTINATION [NAME RENAMED]...)
function(package_readme source destination)
  file(READ ${PROJECT_SOURCE_DIR}/${source} text)
  string(REGEX MATCHALL "\\[[^]]*\\]\\([^)]*\\)" links "${text}")
  list(REMOVE_DUPLICATES links)
  foreach(link IN LISTS links)
    string(REGEX REPLACE "^\\[([^]]*)\\]\\(([^)]*)\\)$" "\\1" title "${link}")
    string(REGEX REPLACE "^\\[([^]]*)\\]\\(([^)]*)\\)$" "\\2" target "${link}")
    if(target MATCHES "^([a-z]+:|#)")
      continue()
    endif()
    set(pairs ${ARGN})
    set(replacement "${title}")
    while(pairs)
      list(POP_FRONT pairs from to)
      if(from STREQUAL target)
        set(replacement "[${title}](${to})")
        break()
      endif()
    endwhile()
    string(REPLACE "${link}" "${replacement}" text "${text}")
  endforeach()
  if(destination MATCHES "\\.txt$")
    string(REGEX REPLACE "\r?\n" "\r\n" text "${text}")
  endif()
  file(WRITE ${generated}/${destination} "${text}")
endfunction()

set(docs README.md README.pt-BR.md)
if(WIN32)
  install(TARGETS segundos RUNTIME DESTINATION . COMPONENT Runtime)
  # Text files a Windows user opens with a double click.
  foreach(doc IN ITEMS README.md README.pt-BR.md)
    string(REGEX REPLACE "\\.md$" ".txt" txt ${doc})
    package_readme(${doc} zip/${txt} README.md README.txt README.pt-BR.md README.pt-BR.txt
      LICENSE LICENSE.txt CHANGELOG.md CHANGELOG.txt THIRD-PARTY-NOTICES THIRD-PARTY-NOTICES.txt)
  endforeach()
  configure_file(LICENSE ${generated}/zip/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(CHANGELOG.md ${generated}/zip/CHANGELOG.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${generated}/zip/README.txt ${generated}/zip/README.pt-BR.txt
    ${generated}/zip/LICENSE.txt ${generated}/zip/CHANGELOG.txt
    DESTINATION . COMPONENT Archive)
  if(SEGUNDOS_NOTICES)
    install(FILES ${notices} DESTINATION . COMPONENT Archive)
  endif()
else()
  install(TARGETS segundos COMPONENT Runtime)
  configure_file(man/segundos.1.in ${generated}/man/segundos.1 @ONLY)
  configure_file(man/segundos.pt_BR.1.in ${generated}/man/pt_BR/segundos.1 @ONLY)
  install(FILES ${generated}/man/segundos.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)
  install(FILES ${generated}/man/pt_BR/segundos.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/pt_BR/man1 COMPONENT Runtime)
  foreach(doc IN LISTS docs)
    package_readme(${doc} archive/${doc} README.md README.md README.pt-BR.md README.pt-BR.md
      LICENSE LICENSE CHANGELOG.md CHANGELOG.md THIRD-PARTY-NOTICES THIRD-PARTY-NOTICES)
    package_readme(${doc} debian/${doc} README.md README.md README.pt-BR.md README.pt-BR.md
      LICENSE copyright)
    package_readme(${doc} rpm/${doc} README.md README.md README.pt-BR.md README.pt-BR.md
      LICENSE ../../licenses/segundos/LICENSE)
  endforeach()
  set(archive_docs ${generated}/archive/README.md
    ${generated}/archive/README.pt-BR.md LICENSE CHANGELOG.md)
  install(FILES ${archive_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Docs)
  install(FILES ${archive_docs} DESTINATION . COMPONENT Archive EXCLUDE_FROM_ALL)
  if(SEGUNDOS_NOTICES)
    install(FILES ${notices} DESTINATION . COMPONENT Archive EXCLUDE_FROM_ALL)
    install(FILES ${notices}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/segundos COMPONENT Debian EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${generated}/debian/README.md ${generated}/debian/README.pt-BR.md
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/segundos COMPONENT Debian EXCLUDE_FROM_ALL)
  # Where Fedora, openSUSE and RHEL keep a package's docs and its license.
  install(FILES ${generated}/rpm/README.md ${generated}/rpm/README.pt-BR.md
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/segundos COMPONENT RPM EXCLUDE_FROM_ALL)
  if(SEGUNDOS_NOTICES)
    install(FILES ${notices}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/segundos COMPONENT RPM EXCLUDE_FROM_ALL)
  endif()
  install(FILES LICENSE
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/licenses/segundos COMPONENT RPM EXCLUDE_FROM_ALL)
endif()

# The Debian and the RPM changelog: the entry of this version in CHANGELOG.md,
# dated by the time of the sources. rpmbuild expands macros in its changelog:
# a % there is written %%.
set(maintainer "The segundos authors <segundos@example.org>")
set(CPACK_RPM_PACKAGE_RELEASE 1)
file(STRINGS CHANGELOG.md changelog ENCODING UTF-8)
set(entry "")
set(rpm_entry "")
set(in_entry FALSE)
foreach(line IN LISTS changelog)
  if(line MATCHES "^## ")
    if(in_entry)
      break()
    endif()
    string(FIND "${line}" "## [${PROJECT_VERSION}]" at)
    if(at EQUAL 0)
      set(in_entry TRUE)
    endif()
  elseif(in_entry AND line MATCHES "^- (.*)")
    string(APPEND entry "  * ${CMAKE_MATCH_1}\n")
    string(APPEND rpm_entry "- ${CMAKE_MATCH_1}\n")
  elseif(in_entry AND line MATCHES "^  +(.*)")
    string(APPEND entry "    ${CMAKE_MATCH_1}\n")
    string(APPEND rpm_entry "  ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
# A version with no entry (a packager's patched version, say) still builds;
# packaging/release.sh refuses to release it.
if(entry STREQUAL "")
  set(entry "  * Version ${PROJECT_VERSION} has no entry in CHANGELOG.md.\n")
  set(rpm_entry "- Version ${PROJECT_VERSION} has no entry in CHANGELOG.md.\n")
endif()
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${source_date_epoch})
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP rpm_date "%a %b %d %Y" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
file(WRITE ${generated}/debian/changelog
  "segundos (${PROJECT_VERSION}) unstable; urgency=medium\n\n${entry}\n -- ${maintainer}  ${date}\n")
string(REPLACE "%" "%%" rpm_entry "${rpm_entry}")
file(WRITE ${generated}/rpm/changelog
  "* ${rpm_date} ${maintainer} - ${PROJECT_VERSION}-${CPACK_RPM_PACKAGE_RELEASE}\n${rpm_entry}")
install(FILES ${generated}/debian/changelog packaging/copyright
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/segundos COMPONENT Debian EXCLUDE_FROM_ALL)
install(FILES packaging/lintian-overrides RENAME segundos
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT Debian EXCLUDE_FROM_ALL)

# The source tarball, made from the last commit of a git checkout.
if(segundos_git_checkout)
  add_custom_target(dist
    COMMAND ${CMAKE_COMMAND} -DGIT=${GIT_EXECUTABLE} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DNAME=segundos-${PROJECT_VERSION} -DDATE_FILE=.source-date-epoch
      -DEPOCH=${source_date_epoch}
      -P ${PROJECT_SOURCE_DIR}/packaging/dist.cmake
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    VERBATIM)
endif()

set(CPACK_PACKAGE_NAME segundos)
set(CPACK_PACKAGE_VENDOR "The segundos authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "seconds after midnight of a time typed as HHMMSS")
set(CPACK_PACKAGE_DESCRIPTION "segundos asks, in Portuguese, for a time of day typed as one number,
HHMMSS, and prints how many seconds after midnight it is: hours times 3600,
plus minutes times 60, plus seconds. Its texts are kept byte for byte, so
scripts can compare them.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/gzip-docs.cmake)
if(WIN32)
  # Each staged .exe signed, where the environment asks for it, before
  # gzip-docs.cmake dates the files.
  list(PREPEND CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/sign-programs.cmake)
endif()
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/reproducible.cmake)
configure_file(packaging/CPackProjectConfig.cmake.in ${generated}/CPackProjectConfig.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${generated}/CPackProjectConfig.cmake)

# The CPU as `uname -m` names it. A cross build for Linux takes it, and the
# .deb's architecture, from its row in packaging/cpus; a row whose program is
# another row's makes no tarball. A native build leaves the .deb's
# architecture to CPack, which asks dpkg, and finds its row by `uname -m`.
# A row with an RPM architecture makes an .rpm too.
set(cpu ${CMAKE_SYSTEM_PROCESSOR})
if(cpu MATCHES "^(AMD64|amd64)$")
  set(cpu x86_64)
endif()
set(CPACK_GENERATOR "DEB;TGZ")
set(cpu_found FALSE)
if(WIN32)
  # Beside the zip, the .msi: made by packaging/msi.cmake from the same
  # staged files.
  set(CPACK_GENERATOR "ZIP;External")
  set(CPACK_EXTERNAL_ENABLE_STAGING ON)
  set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${PROJECT_SOURCE_DIR}/packaging/msi.cmake)
elseif(SEGUNDOS_CPU)
  include(${PROJECT_SOURCE_DIR}/cmake/cpus.cmake)
  segundos_cpu(debian ${SEGUNDOS_CPU})
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${cpu_debian})
  if(cpu_tarball STREQUAL "-")
    set(CPACK_GENERATOR DEB)
  else()
    set(cpu ${cpu_tarball})
  endif()
else()
  include(${PROJECT_SOURCE_DIR}/cmake/cpus.cmake)
  segundos_cpu(uname ${cpu})
endif()
if(cpu_found AND NOT cpu_rpm STREQUAL "-")
  list(APPEND CPACK_GENERATOR RPM)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${cpu_rpm})
endif()
set(CPACK_PACKAGE_FILE_NAME segundos-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${cpu})
string(TOLOWER "${CPACK_PACKAGE_FILE_NAME}" CPACK_PACKAGE_FILE_NAME)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${maintainer}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# The .rpm, named as rpmbuild names it: NAME-VERSION-RELEASE.ARCH.rpm. Its
# summary starts with a capital, as those systems' summaries do. Not
# relocatable; it owns only its own folders, /usr/share/doc/segundos and
# /usr/share/licenses/segundos, not those of the system it lands in.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
string(SUBSTRING "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}" 0 1 first)
string(SUBSTRING "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}" 1 -1 rest)
string(TOUPPER "${first}" first)
set(CPACK_RPM_PACKAGE_SUMMARY "${first}${rest}")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# What rpm writes for a package that names no group.
set(CPACK_RPM_PACKAGE_GROUP Unspecified)
# What the static program carries: ours (MIT); the GNU C Library, under the
# LGPL 2.1 or later but for the parts its copyright file gives other terms:
# BSD-3-Clause (the 4.4 BSD code, with its third clause removed; Sun RPC;
# Intel's mathematical functions; WIDE's rcmd.c), HPND (DEC's resolver
# code), ISC, Inner-Net-2.0 (getaddrinfo, getnameinfo) and SunPro (fdlibm);
# and the GNU C++ Library and libgcc, GPL 3 or later with the GCC Runtime
# Library Exception. All of them hold at once, for different parts: AND.
# Left out are the notices of that file for what never goes into the
# libraries linked: its utilities (GPL-2.0-or-later), its tests, libidn
# (libcidn, a shared library only) and the Mach code of the Hurd.
set(CPACK_RPM_PACKAGE_LICENSE "MIT AND LGPL-2.1-or-later AND BSD-3-Clause AND HPND AND ISC AND Inner-Net-2.0 AND SunPro AND GPL-3.0-or-later WITH GCC-exception-3.1")
# CPack makes an .rpm relocatable where either is on, and the first is on by
# default; no other package here reads them.
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/man /usr/share/man/man1 /usr/share/man/pt_BR /usr/share/man/pt_BR/man1
  /usr/share/licenses)
set(CPACK_RPM_USER_FILELIST
  "%doc /usr/share/doc/segundos/README.md"
  "%doc /usr/share/doc/segundos/README.pt-BR.md"
  "%license /usr/share/licenses/segundos/LICENSE")
if(SEGUNDOS_NOTICES)
  list(APPEND CPACK_RPM_USER_FILELIST "%doc /usr/share/doc/segundos/THIRD-PARTY-NOTICES")
endif()
set(CPACK_RPM_CHANGELOG_FILE ${generated}/rpm/changelog)
# The packager is the .deb's maintainer. rpmbuild, told so, stores no name
# or time of the machine: the host it names and the times of the package and
# of its files are the source time CPackProjectConfig sets
# (SOURCE_DATE_EPOCH), not the time its changelog gives; the payload's
# compression and the file digests are fixed, not the machine's defaults. It
# changes nothing it packs (its install step would strip the program again,
# removing notes the .deb's program keeps, and compress what gzip-docs.cmake
# has), and adds no /usr/lib/.build-id links, which serve a debuginfo package
# there is none of.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${maintainer}
%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define source_date_epoch_from_changelog 0
%define _binary_payload w6.xzdio
%define _binary_filedigest_algorithm 8
%define __spec_install_post %{nil}
%define _build_id_links none")

include(CPack)
