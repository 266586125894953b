# segundos_cpu(COLUMN VALUE): reads packaging/cpus and sets, in the caller's
# scope, cpu_<column> to each column of the first row whose COLUMN is VALUE
# (cpu_debian, cpu_triplet, cpu_tarball, ...), and cpu_found to TRUE; with no
# such row, cpu_found to FALSE.
set(segundos_cpus_table ${CMAKE_CURRENT_LIST_DIR}/../packaging/cpus)

function(segundos_cpu column value)
  file(STRINGS ${segundos_cpus_table} lines REGEX "^[^#]")
  list(POP_FRONT lines header)
  string(REGEX REPLACE "[ \t]+" ";" names "${header}")
  list(FIND names ${column} at)
  if(at LESS 0)
    message(FATAL_ERROR "packaging/cpus has no column ${column}")
  endif()
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(GET fields ${at} field)
    if(field STREQUAL value)
      foreach(name IN LISTS names)
        list(POP_FRONT fields field)
        set(cpu_${name} "${field}" PARENT_SCOPE)
      endforeach()
      set(cpu_found TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(cpu_found FALSE PARENT_SCOPE)
endfunction()
