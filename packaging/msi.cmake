# The Windows Installer package, segundos-VERSION-windows-CPU.msi: run by
# CPack's External generator (CPACK_EXTERNAL_PACKAGE_SCRIPT) on the files it
# has staged for it, the zip's own (Runtime and Archive: the same
# segundos.exe and .txt files), in the package step of the release-windows
# workflow, beside the zip.
#
# What it installs, per machine: the files into Program Files\segundos; that
# folder at the end of the system PATH, taken out again on removal; a Start
# menu entry "segundos" that runs the program in a console window which
# stays open after the total (cmd.exe /k); an entry in the installed
# programs with the name, version and publisher (CPACK_PACKAGE_VENDOR).
# Upgrades: UPGRADE_CODE below is the product's for ever; each version has a
# product code of its own. A newer version removes the older before it
# installs (RemoveExistingProducts), an older one over a newer is refused
# (a launch condition, status 1603), and the same version again is the same
# product, already installed.
#
# Made from the staged files alone, and the same bytes for anyone, on any
# day: wixl builds it from a WiX source written here; msibuild adds what
# wixl cannot write (the Environment table, its two actions) and sets the
# package code. Both store the clock in the summary information, which
# faketime stops at SOURCE_DATE_EPOCH (TZ=UTC, as in the cabinet's file
# times, which gzip-docs.cmake has set to that time); the product, package
# and component codes are derived from UPGRADE_CODE and the version or the
# file's name (name-based UUIDs), never random. A missing wixl, msibuild or
# faketime stops the package step, naming it.
#
# segundos_msi(STAGED OUTPUT) makes the package; the signing of the
# finished .msi goes right after its call, at the end of this file.

# The product's identity for every version: never change it.
set(UPGRADE_CODE 01D9DE45-FEB7-41E9-9B61-7DCE242E98E7)

function(segundos_msi_tool variable program package)
  find_program(${variable} ${program} PATHS ENV PATH NO_DEFAULT_PATH)
  if(NOT ${variable})
    message(FATAL_ERROR "msi.cmake: the .msi needs ${program} (Debian package ${package}), "
      "which is not installed (not on PATH)")
  endif()
endfunction()

# Runs a command in the folder work under the clock stopped at the sources'
# time; any failure stops the package step.
function(segundos_msi_run)
  execute_process(COMMAND env TZ=UTC ${faketime} -f "${clock}" ${ARGN} WORKING_DIRECTORY ${work}
    RESULT_VARIABLE failed OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(failed)
    message(FATAL_ERROR "msi.cmake: ${ARGN}: ${failed}\n${said}")
  endif()
endfunction()

function(segundos_msi staged output)
  segundos_msi_tool(wixl wixl wixl)
  segundos_msi_tool(msibuild msibuild msitools)
  segundos_msi_tool(faketime faketime faketime)
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "msi.cmake: SOURCE_DATE_EPOCH is not set")
  endif()
  string(TIMESTAMP clock "%Y-%m-%d %H:%M:%S" UTC)
  set(version ${CPACK_PACKAGE_VERSION})
  set(vendor "${CPACK_PACKAGE_VENDOR}")
  string(UUID product NAMESPACE ${UPGRADE_CODE} NAME "product ${version}" TYPE SHA1 UPPER)
  string(UUID package NAMESPACE ${UPGRADE_CODE} NAME "package ${version}" TYPE SHA1 UPPER)

  file(GLOB files LIST_DIRECTORIES false RELATIVE ${staged} ${staged}/*)
  list(SORT files)
  if(NOT "segundos.exe" IN_LIST files)
    message(FATAL_ERROR "msi.cmake: no segundos.exe in ${staged}")
  endif()
  # wixl takes a file's source relative to the folder it runs in.
  set(work ${CPACK_TOPLEVEL_DIRECTORY}/msi)
  file(RELATIVE_PATH from ${work} ${staged})
  set(components "")
  set(refs "")
  foreach(name IN LISTS files)
    string(MAKE_C_IDENTIFIER "${name}" id)
    string(UUID guid NAMESPACE ${UPGRADE_CODE} NAME "component ${name}" TYPE SHA1 UPPER)
    string(APPEND components
      "          <Component Id=\"${id}\" Guid=\"${guid}\" Win64=\"yes\">\n"
      "            <File Id=\"${id}\" Name=\"${name}\" Source=\"${from}/${name}\" KeyPath=\"yes\"/>\n")
    if(name STREQUAL "segundos.exe")
      # The Environment table's row (below) is of this component too.
      set(exe ${id})
      string(APPEND components
        "            <Shortcut Id=\"StartMenu\" Directory=\"ProgramMenuFolder\" Name=\"segundos\"\n"
        "              Description=\"${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\"\n"
        "              Target=\"[System64Folder]cmd.exe\" Arguments='/k \"[#${id}]\"' WorkingDirectory=\"INSTALLDIR\"/>\n")
    endif()
    string(APPEND components "          </Component>\n")
    string(APPEND refs "      <ComponentRef Id=\"${id}\"/>\n")
  endforeach()

  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work})
  file(WRITE ${work}/segundos.wxs "<?xml version=\"1.0\" encoding=\"utf-8\"?>
<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">
  <Product Id=\"${product}\" UpgradeCode=\"${UPGRADE_CODE}\" Name=\"segundos\" Version=\"${version}\"
    Manufacturer=\"${vendor}\" Language=\"1033\">
    <Package InstallerVersion=\"500\" Compressed=\"yes\" InstallScope=\"perMachine\"
      Description=\"segundos ${version}\" Manufacturer=\"${vendor}\"/>
    <MajorUpgrade DowngradeErrorMessage=\"A newer version of segundos is installed already: it is left as it is.\"/>
    <Media Id=\"1\" Cabinet=\"segundos.cab\" EmbedCab=\"yes\"/>
    <Property Id=\"ARPNOMODIFY\" Value=\"1\"/>
    <Property Id=\"ARPNOREPAIR\" Value=\"1\"/>
    <Directory Id=\"TARGETDIR\" Name=\"SourceDir\">
      <Directory Id=\"ProgramFiles64Folder\">
        <Directory Id=\"INSTALLDIR\" Name=\"segundos\">
${components}        </Directory>
      </Directory>
      <Directory Id=\"ProgramMenuFolder\"/>
    </Directory>
    <Feature Id=\"segundos\" Title=\"segundos\" Level=\"1\">
${refs}    </Feature>
  </Product>
</Wix>
")
  # The folder at the end of the machine's PATH ('=': on install, '-': taken
  # out on removal, '*': the system's variable; [~] the value it had).
  file(WRITE ${work}/Environment.idt
    "Environment\tName\tValue\tComponent_\ns72\tl255\tL255\ts72\nEnvironment\tEnvironment\n"
    "PATH\t=-*PATH\t[~];[INSTALLDIR]\t${exe}\n")

  file(REMOVE ${output})
  segundos_msi_run(${wixl} -a x64 -o ${output} ${work}/segundos.wxs)
  # The template "x64;1033" as one argument: a function's arguments would
  # split it at the semicolon.
  execute_process(COMMAND env TZ=UTC ${faketime} -f "${clock}"
      ${msibuild} ${output} -s "segundos ${version}" "${vendor}" "x64;1033" "{${package}}"
    RESULT_VARIABLE failed OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(failed)
    message(FATAL_ERROR "msi.cmake: msibuild -s: ${failed}\n${said}")
  endif()
  # Their places in the standard sequence.
  segundos_msi_run(${msibuild} ${output} -i ${work}/Environment.idt
    -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)"
    -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)")
endfunction()

# The staged files: the folder of segundos.exe, as the zip has them.
file(GLOB_RECURSE exes LIST_DIRECTORIES false ${CPACK_TEMPORARY_DIRECTORY}/segundos.exe)
list(LENGTH exes found)
if(NOT found EQUAL 1)
  message(FATAL_ERROR "msi.cmake: not one segundos.exe in ${CPACK_TEMPORARY_DIRECTORY}: ${exes}")
endif()
get_filename_component(staged ${exes} DIRECTORY)
set(msi ${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi)
segundos_msi(${staged} ${msi})
# Signed where the release signs for Windows (release.sh --sign-windows).
include(${CMAKE_CURRENT_LIST_DIR}/authenticode.cmake)
segundos_authenticode(${msi})
set(CPACK_EXTERNAL_BUILT_PACKAGES ${msi})
