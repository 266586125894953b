# Writes THIRD-PARTY-NOTICES: what a statically linked segundos carries of
# other people's code, from the GNU ld link map of the program
# (-Wl,-Map=FILE):
#
#   cmake -DMAP=<link map> -DOUTPUT=<file> [-DCRLF=ON]
#         [-DOWN_OBJECTS=<regex>] -P packaging/notices.cmake
#
# Every archive the map shows a member taken from and every object file it
# loads is looked up in Debian's package database (dpkg -S, dpkg-query) and
# must belong to one of the components known below. One that belongs to
# none, and any shared library (the notices are for static programs), stops
# the script with an error naming it: a build that links something new fails
# until it is named here with its rules and texts.
#
# The texts a component's terms ask to be passed on are read, at build time,
# from where the system keeps them: the copyright file of the Debian package
# that holds the file linked in (/usr/share/doc/PACKAGE/copyright) and
# /usr/share/common-licenses.
#
# OWN_OBJECTS matches the paths, as the map gives them, of segundos' own
# object files; by default the relative paths CMake gives the linker for
# the objects of a target (CMakeFiles/<target>.dir/...).
# CRLF=ON writes CR LF line ends (the Windows zip).
# The same map and the same installed packages give the same bytes.

cmake_minimum_required(VERSION 3.15)

foreach(var MAP OUTPUT)
  if(NOT ${var})
    message(FATAL_ERROR "notices.cmake needs -D${var}=...")
  endif()
endforeach()
if(NOT DEFINED OWN_OBJECTS)
  set(OWN_OBJECTS "^CMakeFiles/[^/]+\\.dir/")
endif()
# No stale notices are left behind by a run that fails.
file(REMOVE "${OUTPUT}")

# ---------------------------------------------------------------------------
# The components. A file belongs to the first component that has a rule
# matching its name (and not its UNLESS) and whose SOURCE matches the Debian
# source package it was built from: the package's own source, or one it
# names in its Built-Using field (Debian's cross libraries are built by
# cross-toolchain-base and gcc-N-cross from glibc's and gcc-N's source).
# TEXTS are quoted once each at the end: "copyright", the copyright file of
# the package the file came from; "common/NAME",
# /usr/share/common-licenses/NAME.

set(components glibc mingw-w64-crt winpthreads libstdcxx libgcc)

set(glibc_NAME "GNU C Library")
set(glibc_SOURCE "^glibc$")
set(glibc_TERMS "GNU Lesser General Public License version 2.1 or later; some parts are under the other notices of its copyright file. Both are quoted in full below.")
set(glibc_TEXTS copyright common/LGPL-2.1)

set(mingw-w64-crt_NAME "MinGW-w64 runtime")
set(mingw-w64-crt_SOURCE "^mingw-w64$")
set(mingw-w64-crt_TERMS "Zope Public License 2.1, and for some parts the other permissive terms of its copyright file, quoted in full below; much of it is in the public domain.")
set(mingw-w64-crt_TEXTS copyright)

set(winpthreads_NAME "winpthreads (MinGW-w64's threads library)")
set(winpthreads_SOURCE "^mingw-w64$")
set(winpthreads_TERMS "MIT (Expat) License, and for some parts the 3-clause BSD license of Lockless Inc.; both are in the copyright file of MinGW-w64 quoted below.")
set(winpthreads_TEXTS copyright)

set(libstdcxx_NAME "GNU C++ Library (libstdc++)")
set(libstdcxx_SOURCE "^gcc-[0-9]+$")
set(libstdcxx_TERMS "Part of GCC: GNU General Public License version 3 or later with the GCC Runtime Library Exception 3.1, which asks for no notice or license text to be carried with a program built with GCC.")
set(libstdcxx_TEXTS)

set(libgcc_NAME "GCC runtime library (libgcc)")
set(libgcc_SOURCE "^gcc-[0-9]+$")
set(libgcc_TERMS "${libstdcxx_TERMS}")
set(libgcc_TEXTS)

set(rules "")
function(rule component regex)
  list(LENGTH rules n)
  set(rules ${rules} ${n} PARENT_SCOPE)
  set(rule_${n}_component ${component} PARENT_SCOPE)
  set(rule_${n}_regex "${regex}" PARENT_SCOPE)
  set(rule_${n}_unless "${ARGN}" PARENT_SCOPE)
endfunction()

# glibc: the C library and its parts, and its start-up files.
rule(glibc "^(libc|libm|libm-[0-9.]+|libmvec|libpthread|libdl|librt|libutil|libresolv|libanl|libc_nonshared|libBrokenLocale)\\.a$")
rule(glibc "^(crt1|Scrt1|rcrt1|crti|crtn)\\.o$")
# MinGW-w64: winpthreads (libpthread.a is a copy of libwinpthread.a), then
# the runtime: start-up objects, libmingw32, libmingwex, libmoldname, the
# msvcrt and Windows import libraries. Not the profiler (gcrt*.o,
# libgmon.a: under the GPL) nor winpthreads' DLL import library (the DLL
# would have to ship).
rule(winpthreads "^lib(win)?pthread\\.a$")
rule(mingw-w64-crt "^(crt[12]u?|dllcrt[12]|crtbegin|crtend|CRT_[a-z0-9]+|binmode|txtmode)\\.o$")
rule(mingw-w64-crt "^lib[^/]+\\.a$" "^lib(win)?pthread|^libgmon\\.a$")
# GCC. On some CPUs (RISC-V) crti.o and crtn.o are GCC's, not the C library's;
# with MinGW-w64 the stack protector's checks are in GCC's libssp.
rule(libstdcxx "^lib(stdc\\+\\+|supc\\+\\+|stdc\\+\\+fs)\\.a$")
rule(libgcc "^(libgcc|libgcc_eh|libatomic|libssp|libssp_nonshared)\\.a$")
rule(libgcc "^(crtbegin|crtbeginS|crtbeginT|crtend|crtendS|crtfastmath|crtprec32|crtprec64|crtprec80|crti|crtn)\\.o$")

# ---------------------------------------------------------------------------
# Read the map. Only lines that start in the first column matter: the
# members linked in (first section) and the LOAD lines.

if(NOT EXISTS "${MAP}")
  message(FATAL_ERROR "notices: no link map ${MAP}")
endif()
get_filename_component(map_dir "${MAP}" DIRECTORY)
file(READ "${MAP}" map)
# Make it a CMake list of lines with nothing in it that a list treats
# specially.
string(REPLACE "\r" "" map "${map}")
string(REPLACE ";" "<semicolon>" map "${map}")
string(REPLACE "[" "<lbracket>" map "${map}")
string(REPLACE "]" "<rbracket>" map "${map}")
string(REPLACE "\\" "/" map "${map}")
string(REPLACE "\n" ";" map "${map}")

set(section "")
set(saw_memory_map FALSE)
set(loads "")
set(member_archives "")
foreach(line IN LISTS map)
  if(line STREQUAL "Archive member included to satisfy reference by file (symbol)")
    set(section members)
  elseif(line MATCHES "^(As-needed library included|Allocating common symbols|Discarded input sections|Memory Configuration|Merging program properties|Linker script and memory map)")
    set(section other)
    if(line STREQUAL "Linker script and memory map")
      set(saw_memory_map TRUE)
    endif()
  elseif(line MATCHES "^LOAD (.+)$")
    list(APPEND loads "${CMAKE_MATCH_1}")
  elseif(section STREQUAL "members" AND line MATCHES "^[^ \t]")
    if(line MATCHES "^Local IFUNC function ")
      continue()  # a note of the linker's
    endif()
    if(NOT line MATCHES "^([^ ()]+)\\(([^()]+)\\)( |$)")
      message(FATAL_ERROR "notices: cannot read this line of ${MAP}:\n${line}")
    endif()
    set(archive "${CMAKE_MATCH_1}")
    if(archive MATCHES "${OWN_OBJECTS}")
      continue()  # a library of segundos' own
    endif()
    string(MAKE_C_IDENTIFIER "${archive}" key)
    if(NOT DEFINED members_${key})
      set(members_${key} 0)
      list(APPEND member_archives "${archive}")
    endif()
    math(EXPR members_${key} "${members_${key}} + 1")
  endif()
endforeach()
if(NOT saw_memory_map OR NOT loads)
  message(FATAL_ERROR "notices: ${MAP} is not a GNU ld link map (-Wl,-Map=FILE)")
endif()

# What each loaded file is, by its first bytes.
function(file_kind path out)
  file(READ "${path}" head LIMIT 20 HEX)
  if(head MATCHES "^213c(617263|7468696e)683e0a")        # !<arch> !<thin>
    set(kind archive)
  elseif(head MATCHES "^7f454c46")                        # ELF
    string(SUBSTRING "${head}" 10 2 data)                 # 01 LE, 02 BE
    if(data STREQUAL "01")
      string(SUBSTRING "${head}" 32 2 type)
    else()
      string(SUBSTRING "${head}" 34 2 type)
    endif()
    if(type STREQUAL "01")
      set(kind object)
    elseif(type STREQUAL "03")
      set(kind shared)
    else()
      message(FATAL_ERROR "notices: ${path} is an ELF file the linker loaded that is neither an object file nor a shared library")
    endif()
  elseif(head MATCHES "^(6486|4c01|64aa|c401)")           # COFF object
    set(kind object)
  elseif(head MATCHES "^4d5a")                            # PE: a DLL
    set(kind shared)
  elseif(head MATCHES "^([2-7][0-9a-f]|0[9ad])+$")        # text: a linker script
    set(kind script)
  else()
    message(FATAL_ERROR "notices: cannot tell what ${path}, loaded by the linker, is")
  endif()
  set(${out} ${kind} PARENT_SCOPE)
endfunction()

# The files that went into the program: unit_<n>_path, _members (archives).
set(units "")
set(seen "")
macro(add_unit path members)
  get_filename_component(abs "${path}" ABSOLUTE BASE_DIR "${map_dir}")
  get_filename_component(real "${abs}" REALPATH)
  if(NOT real IN_LIST seen)
    list(APPEND seen "${real}")
    list(LENGTH units n)
    list(APPEND units ${n})
    set(unit_${n}_path "${abs}")
    set(unit_${n}_real "${real}")
    set(unit_${n}_members ${members})
  endif()
endmacro()

foreach(archive IN LISTS member_archives)
  string(MAKE_C_IDENTIFIER "${archive}" key)
  add_unit("${archive}" ${members_${key}})
endforeach()
foreach(load IN LISTS loads)
  if(load STREQUAL "linker stubs" OR load STREQUAL "dll stuff")
    continue()  # made by the linker itself
  endif()
  if(load MATCHES "${OWN_OBJECTS}")
    continue()  # segundos' own code
  endif()
  get_filename_component(abs "${load}" ABSOLUTE BASE_DIR "${map_dir}")
  if(NOT EXISTS "${abs}")
    message(FATAL_ERROR "notices: the linker loaded ${load}, which is not here (anymore)")
  endif()
  file_kind("${abs}" kind)
  if(kind STREQUAL "object")
    add_unit("${load}" "")
  elseif(kind STREQUAL "shared")
    message(FATAL_ERROR "notices: the program is linked against the shared library ${load}: THIRD-PARTY-NOTICES is written for a static program (SEGUNDOS_STATIC=ON)")
  endif()
  # An archive counts through its members; a linker script through the
  # files it names, which the map loads in turn.
endforeach()

# ---------------------------------------------------------------------------
# Which Debian package each file comes from, and from which source.

find_program(DPKG dpkg)
find_program(DPKG_QUERY dpkg-query)
if(NOT DPKG OR NOT DPKG_QUERY)
  message(FATAL_ERROR "notices: dpkg and dpkg-query are needed to name the exact sources of the libraries linked in")
endif()

# On a merged-/usr system dpkg knows some files only by their /lib path.
function(usr_alias path out)
  if(path MATCHES "^/usr(/(lib|lib32|lib64|libx32|bin|sbin)/.*)$")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  elseif(path MATCHES "^/(lib|lib32|lib64|libx32|bin|sbin)/")
    set(${out} "/usr${path}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# The paths to ask dpkg about for a file: the real one first.
function(candidates real abs out)
  usr_alias("${real}" real_alias)
  usr_alias("${abs}" abs_alias)
  set(result "")
  foreach(candidate IN ITEMS "${real}" "${real_alias}" "${abs}" "${abs_alias}")
    if(NOT candidate STREQUAL "" AND NOT candidate IN_LIST result)
      list(APPEND result "${candidate}")
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# One dpkg -S for all files (it reads its whole database each time): it
# prints "package: path" for each path a package has and fails for the
# others, which are not looked at again.
set(asked "")
foreach(n IN LISTS units)
  candidates("${unit_${n}_real}" "${unit_${n}_path}" unit_${n}_candidates)
  list(APPEND asked ${unit_${n}_candidates})
endforeach()
list(REMOVE_DUPLICATES asked)
execute_process(COMMAND "${DPKG}" -S ${asked}
  OUTPUT_VARIABLE found ERROR_QUIET RESULT_VARIABLE ignored)
string(REPLACE "\n" ";" found "${found}")
foreach(line IN LISTS found)
  if(line MATCHES "^diversion " OR NOT line MATCHES "^([^ :,][^:]*(:[a-z0-9]+)?): (/.*)$")
    continue()
  endif()
  set(package "${CMAKE_MATCH_1}")
  string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_3}" key)
  if(package MATCHES ", ")
    message(FATAL_ERROR "notices: ${CMAKE_MATCH_3} belongs to more than one package (${package})")
  endif()
  set(owner_${key} "${package}")
endforeach()

function(owner_of n out)
  foreach(candidate IN LISTS unit_${n}_candidates)
    string(MAKE_C_IDENTIFIER "${candidate}" key)
    if(DEFINED owner_${key})
      set(${out} "${owner_${key}}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# The upstream version in a Debian version: no epoch, no Debian revision.
function(upstream_version version out)
  string(REGEX REPLACE "^[0-9]+:" "" version "${version}")
  string(REGEX REPLACE "-[^-]*$" "" version "${version}")
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

foreach(n IN LISTS units)
  owner_of(${n} package)
  if(package STREQUAL "")
    message(FATAL_ERROR "notices: ${unit_${n}_path} is linked into segundos but comes from no Debian package, so it matches no known third-party component. Name it, with its rules and the texts its terms ask for, in packaging/notices.cmake (a build that is never passed on can do without: -DSEGUNDOS_NOTICES=OFF).")
  endif()
  if(NOT DEFINED pkg_${package}_version)
    execute_process(COMMAND "${DPKG_QUERY}" -W
      "-f=\${Version}\n\${source:Package}\n\${source:Version}\n\${Built-Using}\n\${Architecture}\n" "${package}"
      OUTPUT_VARIABLE fields RESULT_VARIABLE failed ERROR_VARIABLE error)
    if(failed)
      message(FATAL_ERROR "notices: dpkg-query ${package}: ${error}")
    endif()
    string(REPLACE ";" "," fields "${fields}")
    string(REPLACE "\n" ";" fields "${fields}")
    list(GET fields 0 pkg_${package}_version)
    list(GET fields 1 pkg_${package}_source)
    list(GET fields 2 pkg_${package}_source_version)
    list(GET fields 3 built_using)
    list(GET fields 4 pkg_${package}_arch)
    # "gcc-12 (= 12.2.0-14), glibc (= 2.36-8)" -> name=version list
    set(pkg_${package}_built_using "")
    string(REGEX MATCHALL "[a-z0-9][a-z0-9+.-]* \\(= [^)]+\\)" entries "${built_using}")
    foreach(entry IN LISTS entries)
      string(REGEX REPLACE "^([^ ]+) \\(= ([^)]+)\\)$" "\\1=\\2" entry "${entry}")
      list(APPEND pkg_${package}_built_using "${entry}")
    endforeach()
  endif()

  # A file is known by the name the linker was given or by its real name
  # (libstdc++.so is a link to libstdc++.so.6.0.30).
  get_filename_component(given_name "${unit_${n}_path}" NAME)
  get_filename_component(real_name "${unit_${n}_real}" NAME)
  set(component "")
  foreach(r IN LISTS rules)
    set(name "")
    foreach(candidate IN ITEMS "${given_name}" "${real_name}")
      if(candidate MATCHES "${rule_${r}_regex}" AND
         (rule_${r}_unless STREQUAL "" OR NOT candidate MATCHES "${rule_${r}_unless}"))
        set(name "${candidate}")
        break()
      endif()
    endforeach()
    if(name STREQUAL "")
      continue()
    endif()
    set(c ${rule_${r}_component})
    # The source the component's code comes from.
    set(origin "")
    foreach(candidate IN ITEMS "${pkg_${package}_source}=${pkg_${package}_source_version}" ${pkg_${package}_built_using})
      string(REGEX REPLACE "=.*" "" candidate_name "${candidate}")
      if(candidate_name MATCHES "${${c}_SOURCE}")
        set(origin "${candidate}")
        break()
      endif()
    endforeach()
    if(NOT origin STREQUAL "")
      set(component ${c})
      break()
    endif()
  endforeach()
  if(component STREQUAL "")
    message(FATAL_ERROR "notices: ${unit_${n}_path} (Debian package ${package}, source ${pkg_${package}_source} ${pkg_${package}_source_version}) is linked into segundos but matches no known third-party component. Name it, with its rules and the texts its terms ask for, in packaging/notices.cmake (a build that is never passed on can do without: -DSEGUNDOS_NOTICES=OFF).")
  endif()

  set(unit_${n}_component ${component})
  string(REPLACE "=" ";" origin "${origin}")
  list(GET origin 0 origin_name)
  list(GET origin 1 origin_version)
  upstream_version("${origin_version}" upstream)
  # Where this file's code is from, as one line: binary package and how it
  # was built.
  set(from "${package}|${pkg_${package}_version}|${pkg_${package}_arch}|${origin_name}|${origin_version}")
  if(NOT origin_name STREQUAL pkg_${package}_source)
    string(APPEND from "|${pkg_${package}_source}|${pkg_${package}_source_version}")
  endif()
  string(REGEX REPLACE ":.*" "" plain_package "${package}")
  if(unit_${n}_members)
    list(APPEND ${component}_static "${name} (${unit_${n}_members} members)")
  else()
    list(APPEND ${component}_static "${name}")
  endif()
  list(APPEND ${component}_from "${from}")
  list(APPEND ${component}_versions "${upstream}")
  list(APPEND ${component}_copyrights "/usr/share/doc/${plain_package}/copyright")
endforeach()

# ---------------------------------------------------------------------------
# Write the notices.

# A paragraph wrapped at 76 columns, each line after the first indented by
# INDENT (the first keeps the text's own leading blanks).
function(wrap text indent out)
  string(REPLACE ";" "<semicolon>" text "${text}")
  set(lead "")
  if(text MATCHES "^( +)")
    set(lead "${CMAKE_MATCH_1}")
  endif()
  string(REGEX REPLACE "^ +" "" text "${text}")
  string(REGEX REPLACE "[ \n]+" ";" words "${text}")
  set(result "")
  set(line "${lead}")
  foreach(word IN LISTS words)
    if(line STREQUAL lead)
      set(line "${lead}${word}")
    else()
      string(REPLACE "<semicolon>" ";" probe "${line} ${word}")
      string(LENGTH "${probe}" length)
      if(length GREATER 76)
        string(APPEND result "${line}\n")
        set(line "${indent}${word}")
      else()
        string(APPEND line " ${word}")
      endif()
    endif()
  endforeach()
  string(APPEND result "${line}\n")
  string(REPLACE "<semicolon>" ";" result "${result}")
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(join list_var separator out)
  string(REPLACE ";" "${separator}" joined "${${list_var}}")
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

set(rule_line "------------------------------------------------------------------------\n")
set(head "")
set(body "")
set(texts "")
set(present "")
foreach(c IN LISTS components)
  foreach(list IN ITEMS static from versions copyrights)
    if(DEFINED ${c}_${list})
      list(REMOVE_DUPLICATES ${c}_${list})
      list(SORT ${c}_${list})
    endif()
  endforeach()
  if(${c}_static)
    list(APPEND present ${c})
  endif()
endforeach()
if(NOT present)
  message(FATAL_ERROR "notices: ${MAP} names no library at all: is it the map of a link with the default libraries?")
endif()

foreach(c IN LISTS present)
  join(${c}_versions " and " versions)
  set(debian "")
  foreach(from IN LISTS ${c}_from)
    string(REPLACE "|" ";" from "${from}")
    list(GET from 3 origin_name)
    list(GET from 4 origin_version)
    list(APPEND debian "${origin_name} ${origin_version}")
  endforeach()
  list(REMOVE_DUPLICATES debian)
  join(debian ", " debian)
  wrap("  ${${c}_NAME} ${versions} (Debian ${debian})" "    " text)
  string(APPEND head "${text}")

  string(APPEND body "${rule_line}${${c}_NAME} ${versions}\n\n")
  join(${c}_static ", " files)
  wrap("Linked into the program: ${files}" "  " text)
  string(APPEND body "${text}")
  foreach(from IN LISTS ${c}_from)
    string(REPLACE "|" ";" from "${from}")
    list(GET from 0 package)
    list(GET from 1 version)
    list(GET from 2 arch)
    list(GET from 3 origin_name)
    list(GET from 4 origin_version)
    string(REGEX REPLACE ":.*" "" package "${package}")
    list(LENGTH from fields)
    if(fields GREATER 5)
      list(GET from 5 built_by)
      list(GET from 6 built_by_version)
      wrap("From Debian package: ${package} ${version} (${arch}), built by Debian source package ${built_by} ${built_by_version} from the source of ${origin_name} ${origin_version}." "  " text)
      string(APPEND body "${text}")
      wrap("Exact source: Debian source package ${origin_name} ${origin_version}, and for how it was built ${built_by} ${built_by_version}, from the Debian archive (older versions: its snapshot archive):" "  " text)
      string(APPEND text "    apt-get source ${origin_name}=${origin_version} ${built_by}=${built_by_version}\n")
    else()
      wrap("From Debian package: ${package} ${version} (${arch})." "  " text)
      string(APPEND body "${text}")
      wrap("Exact source: Debian source package ${origin_name} ${origin_version}, from the Debian archive (older versions: its snapshot archive):" "  " text)
      string(APPEND text "    apt-get source ${origin_name}=${origin_version}\n")
    endif()
    string(APPEND body "${text}")
  endforeach()
  wrap("Terms: ${${c}_TERMS}" "  " text)
  string(APPEND body "${text}")
  if(c STREQUAL "glibc")
    wrap("segundos is linked statically with the GNU C Library. As section 6 of the LGPL 2.1 allows, you may change the Library and relink segundos with your version: build segundos from its own source (MIT License) with the Library's source named above." "" text)
    string(APPEND body "\n${text}")
  elseif(c STREQUAL "mingw-w64-crt")
    wrap("The program calls Windows' own system DLLs through these import libraries; those DLLs are part of Windows and not in this package." "" text)
    string(APPEND body "\n${text}")
  endif()
  string(APPEND body "\n")
  foreach(t IN LISTS ${c}_TEXTS)
    if(t STREQUAL "copyright")
      set(paths ${${c}_copyrights})
    elseif(t MATCHES "^common/(.+)$")
      set(paths /usr/share/common-licenses/${CMAKE_MATCH_1})
    else()
      message(FATAL_ERROR "notices: ${c} names the text ${t}, which is neither copyright nor common/NAME")
    endif()
    foreach(path IN LISTS paths)
      if(NOT path IN_LIST texts)
        list(APPEND texts "${path}")
        set(title_${path} "${${c}_NAME}")
      endif()
    endforeach()
  endforeach()
endforeach()

set(out "THIRD-PARTY-NOTICES for segundos\n\n")
wrap("segundos itself is free software under the MIT License, whose text comes with it. Its program file also holds code of the third-party components below. For each, this file names the version linked in, where its exact source is and its terms; then it quotes, as the system that built it keeps them, the notices and license texts those terms ask to be passed on with it." "" text)
string(APPEND out "${text}\n")
string(APPEND out "Linked into the program:\n${head}")
string(APPEND out "\n${body}")

foreach(path IN LISTS texts)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "notices: ${path}, which the notices quote, is not on this system")
  endif()
  file(READ "${path}" content)
  string(REPLACE "\r" "" content "${content}")
  string(REGEX REPLACE "\n+$" "" content "${content}")
  if(path MATCHES "^/usr/share/common-licenses/(.+)$")
    set(title "${CMAKE_MATCH_1}, as ${path} has it")
  else()
    set(title "${title_${path}}: ${path}")
  endif()
  string(APPEND out "${rule_line}${title}\n${rule_line}\n${content}\n\n")
endforeach()
string(REGEX REPLACE "\n+$" "\n" out "${out}")

if(CRLF)
  string(REPLACE "\n" "\r\n" out "${out}")
endif()
file(WRITE "${OUTPUT}.part" "${out}")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
