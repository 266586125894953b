# Install components and release packages.
#   Runtime  the program and its manual pages
#   Docs     README and LICENSE in the documentation folder (plain installs)
#   Archive  README and LICENSE at the top of the tarball and the zip
#   Debian   the copyright, changelog and lintian override of the .deb
# A plain `cmake --install` installs Runtime and Docs.

if(WIN32)
  install(TARGETS segundos RUNTIME DESTINATION . COMPONENT Runtime)
  # Text files a Windows user opens with a double click.
  configure_file(README.md README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt
    DESTINATION . COMPONENT Archive)
else()
  install(TARGETS segundos COMPONENT Runtime)
  configure_file(man/segundos.1.in man/segundos.1 @ONLY)
  configure_file(man/segundos.pt_BR.1.in man/pt_BR/segundos.1 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/man/segundos.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)
  install(FILES ${PROJECT_BINARY_DIR}/man/pt_BR/segundos.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/pt_BR/man1 COMPONENT Runtime)
  install(FILES README.md README.pt-BR.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Docs)
  install(FILES README.md README.pt-BR.md LICENSE DESTINATION . COMPONENT Archive EXCLUDE_FROM_ALL)
endif()

# The time of the sources: SOURCE_DATE_EPOCH if set, else the last commit,
# else the changelog's modification time (a tree with no history).
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(source_date_epoch $ENV{SOURCE_DATE_EPOCH})
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE source_date_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT source_date_epoch MATCHES "^[0-9]+$")
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/CHANGELOG.md source_date_epoch "%s" UTC)
  endif()
endif()

# The Debian changelog: the entry of this version in CHANGELOG.md.
set(maintainer "The segundos authors <segundos@example.org>")
file(STRINGS CHANGELOG.md changelog ENCODING UTF-8)
set(entry "")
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
  elseif(in_entry AND line MATCHES "^  +(.*)")
    string(APPEND entry "    ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
if(entry STREQUAL "")
  message(FATAL_ERROR "CHANGELOG.md has no entry for version ${PROJECT_VERSION}")
endif()
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${source_date_epoch})
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
file(WRITE ${PROJECT_BINARY_DIR}/debian/changelog
  "segundos (${PROJECT_VERSION}) unstable; urgency=medium\n\n${entry}\n -- ${maintainer}  ${date}\n")
install(FILES ${PROJECT_BINARY_DIR}/debian/changelog packaging/copyright
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/segundos COMPONENT Debian EXCLUDE_FROM_ALL)
install(FILES packaging/lintian-overrides RENAME segundos
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT Debian EXCLUDE_FROM_ALL)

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
configure_file(packaging/CPackProjectConfig.cmake.in CPackProjectConfig.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)

string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" system)
set(CPACK_PACKAGE_FILE_NAME segundos-${PROJECT_VERSION}-${system})
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR "DEB;TGZ")
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${maintainer}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
