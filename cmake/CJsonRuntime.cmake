# cJSON: compiled against, loaded at run time.
#
# felto uses cJSON for one parse at start-up. A linked library would stay
# mapped and relocated for the life of the process, so felto compiles against
# cJSON's header but loads the library with dlopen for the length of the
# parse, by its run-time name: its soname. That name is read here from the
# library the linker would have taken (the target's own in a cross build), not
# written down as a guess.
#
# Sets:
#   CJSON_INCLUDE_DIRS, CJSON_CFLAGS_OTHER  from pkg-config, for compiling
#   FELTO_CJSON_SONAME       the name felto loads, e.g. libcjson.so.1
#   FELTO_CJSON_DEPENDENCY   the Debian package relation that provides that
#                            soname (from its package's shlibs), for the package
#
# Run as a script, it prints the soname: cmake -P cmake/CJsonRuntime.cmake

find_package(PkgConfig REQUIRED QUIET)
pkg_check_modules(CJSON REQUIRED QUIET libcjson)

# The shared library among what pkg-config links with.
set(felto_cjson_library "")
foreach(lib IN LISTS CJSON_LINK_LIBRARIES)
  get_filename_component(name "${lib}" NAME)
  if(name MATCHES "^libcjson\\.so")
    set(felto_cjson_library "${lib}")
  endif()
endforeach()
if(NOT felto_cjson_library)
  message(FATAL_ERROR "cJSON: pkg-config names no shared libcjson (got: ${CJSON_LINK_LIBRARIES})")
endif()

# readelf reads the dynamic section of any architecture's ELF file.
if(CMAKE_READELF)
  set(felto_readelf "${CMAKE_READELF}")
else()
  find_program(felto_readelf NAMES readelf REQUIRED)
endif()
execute_process(COMMAND "${felto_readelf}" -dW "${felto_cjson_library}"
  OUTPUT_VARIABLE felto_cjson_dynamic RESULT_VARIABLE felto_readelf_result ERROR_QUIET)
if(NOT felto_readelf_result EQUAL 0
   OR NOT felto_cjson_dynamic MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]+)\\]")
  message(FATAL_ERROR "cJSON: no SONAME in ${felto_cjson_library}")
endif()
set(FELTO_CJSON_SONAME "${CMAKE_MATCH_1}")

# The package relation Debian itself records for that soname: the shlibs line
# "<name> <version> <relation>" of the package that holds the library file.
function(felto_debian_relation_for library soname out)
  set(${out} "" PARENT_SCOPE)
  find_program(felto_dpkg_query dpkg-query)
  if(NOT felto_dpkg_query OR NOT soname MATCHES "^(.+)\\.so\\.(.+)$")
    return()
  endif()
  set(shlibs_key "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
  get_filename_component(real "${library}" REALPATH)
  execute_process(COMMAND "${felto_dpkg_query}" -S "${real}"
    OUTPUT_VARIABLE owner RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT owner MATCHES "^([^:, ]+(:[^:, ]+)?): ")
    return()
  endif()
  execute_process(COMMAND "${felto_dpkg_query}" --control-show "${CMAKE_MATCH_1}" shlibs
    OUTPUT_VARIABLE shlibs RESULT_VARIABLE rc ERROR_QUIET)
  string(REPLACE "\n" ";" shlibs_lines "${shlibs}")
  foreach(line IN LISTS shlibs_lines)
    if(rc EQUAL 0 AND line MATCHES "^${shlibs_key} (.+)$")
      set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${FELTO_CJSON_SONAME}")
elseif(NOT DEFINED FELTO_CJSON_DEPENDENCY)
  felto_debian_relation_for("${felto_cjson_library}" "${FELTO_CJSON_SONAME}" felto_cjson_relation)
  if(NOT felto_cjson_relation)
    message(WARNING "cJSON: no Debian package found for ${felto_cjson_library}; "
                    "set FELTO_CJSON_DEPENDENCY for the package's dependency")
  endif()
  set(FELTO_CJSON_DEPENDENCY "${felto_cjson_relation}" CACHE STRING
    "Debian package relation for cJSON's run-time library, which felto loads with dlopen")
endif()
