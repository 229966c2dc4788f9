# felto_deb_architecture(<var>): the Debian architecture that the compiler
# builds for (amd64, arm64, armhf, ...), from its target triple
# (`<compiler> -dumpmachine`) through dpkg-architecture, so that a cross
# build's package is labelled for the board, not for the build machine.
# A native build without dpkg-architecture (package dpkg-dev) gets an empty
# value, and CPack then asks dpkg for the build machine's architecture, which
# is the target's; a cross build cannot do without it.
function(felto_deb_architecture out)
  set(${out} "" PARENT_SCOPE)
  find_program(FELTO_DPKG_ARCHITECTURE dpkg-architecture)
  if(NOT FELTO_DPKG_ARCHITECTURE)
    if(CMAKE_CROSSCOMPILING)
      message(FATAL_ERROR "dpkg-architecture (package dpkg-dev) is needed to name the package's architecture")
    endif()
    return()
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
    OUTPUT_VARIABLE triple OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR triple STREQUAL "")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} -dumpmachine did not name its target")
  endif()
  # CC names the same compiler, so dpkg-architecture sees the triple it is
  # given confirmed by the compiler and does not warn.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env CC=${CMAKE_C_COMPILER}
      ${FELTO_DPKG_ARCHITECTURE} -t${triple} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR arch STREQUAL "")
    message(FATAL_ERROR "dpkg-architecture knows no Debian architecture for ${triple}")
  endif()
  set(${out} ${arch} PARENT_SCOPE)
endfunction()
