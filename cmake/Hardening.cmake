# felto_harden(target...): builds the targets with the hardening Debian gives
# its packages: the preprocessor, compiler and linker flags of
# dpkg-buildflags with every hardening feature on (_FORTIFY_SOURCE, the
# strong stack protector, format checks, full RELRO and immediate binding),
# control-flow and stack-clash protection where the architecture has them,
# and position-independent executables.
#
# A package build (dpkg-buildpackage, debhelper) hands the flags in through
# the environment: CMake takes CXXFLAGS and LDFLAGS from there for every
# target by itself, and CPPFLAGS, which CMake does not read, is added here.
# Any other build asks dpkg-buildflags (package dpkg-dev) for the flags of the
# architecture it builds for; optimisation and debug information then stay
# the build type's.
#
# A Debug or sanitizer build is left as it is: _FORTIFY_SOURCE needs an
# optimised build and warns without one, and the sanitizers check more.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)
include(${CMAKE_CURRENT_LIST_DIR}/DebArchitecture.cmake)

set(FELTO_HARDENING ON)
if(FELTO_SANITIZE OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(FELTO_HARDENING OFF)
endif()

# felto_dpkg_buildflags(<var> <CPPFLAGS|CXXFLAGS|LDFLAGS>): that set of flags
# as a list, for the architecture of this build.
function(felto_dpkg_buildflags out which)
  set(env DEB_BUILD_MAINT_OPTIONS=hardening=+all)
  if(CMAKE_CROSSCOMPILING)
    felto_deb_architecture(arch)
    list(APPEND env DEB_HOST_ARCH=${arch})
  endif()
  # Run from the source tree, as a package build is: its path is the one
  # that -ffile-prefix-map takes out of what the compiler records.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env} ${FELTO_DPKG_BUILDFLAGS} --get ${which}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${which} failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

set(FELTO_HARDENING_COMPILE_OPTIONS "")
set(FELTO_HARDENING_LINK_OPTIONS "")
if(FELTO_HARDENING)
  if(DEFINED ENV{CXXFLAGS})
    separate_arguments(FELTO_HARDENING_COMPILE_OPTIONS UNIX_COMMAND "$ENV{CPPFLAGS}")
  else()
    find_program(FELTO_DPKG_BUILDFLAGS dpkg-buildflags)
    if(NOT FELTO_DPKG_BUILDFLAGS)
      message(FATAL_ERROR "dpkg-buildflags (package dpkg-dev) names the hardening flags; "
                          "install it, or set CPPFLAGS, CXXFLAGS and LDFLAGS")
    endif()
    felto_dpkg_buildflags(cppflags CPPFLAGS)
    felto_dpkg_buildflags(cxxflags CXXFLAGS)
    felto_dpkg_buildflags(ldflags LDFLAGS)
    # The build type decides optimisation and debug information; without
    # one, dpkg's own (-O2 -g) stand, and _FORTIFY_SOURCE has its optimiser.
    string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
    if(CMAKE_CXX_FLAGS_${build_type} MATCHES "-O")
      list(FILTER cxxflags EXCLUDE REGEX "^-(O|g)")
    endif()
    set(FELTO_HARDENING_COMPILE_OPTIONS ${cppflags} ${cxxflags})
    set(FELTO_HARDENING_LINK_OPTIONS ${ldflags})
  endif()
  # Control-flow and stack-clash protection came with later dpkg versions
  # (the "branch" and "stackclash" features): added where dpkg did not name
  # them and the compiler has them for this architecture.
  set(all_flags "${CMAKE_CXX_FLAGS} ${FELTO_HARDENING_COMPILE_OPTIONS}")
  if(NOT all_flags MATCHES "-fcf-protection|-mbranch-protection")
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
      set(branch -fcf-protection)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
      set(branch -mbranch-protection=standard)
    endif()
    if(branch)
      check_cxx_compiler_flag(${branch} FELTO_HAS_BRANCH_PROTECTION)
      if(FELTO_HAS_BRANCH_PROTECTION)
        list(APPEND FELTO_HARDENING_COMPILE_OPTIONS ${branch})
      endif()
    endif()
  endif()
  if(NOT all_flags MATCHES "-fstack-clash-protection")
    check_cxx_compiler_flag(-fstack-clash-protection FELTO_HAS_STACK_CLASH_PROTECTION)
    if(FELTO_HAS_STACK_CLASH_PROTECTION)
      list(APPEND FELTO_HARDENING_COMPILE_OPTIONS -fstack-clash-protection)
    endif()
  endif()
  check_pie_supported(LANGUAGES CXX)
  message(STATUS "Hardening: ${FELTO_HARDENING_COMPILE_OPTIONS} ${FELTO_HARDENING_LINK_OPTIONS}")
endif()

function(felto_harden)
  if(NOT FELTO_HARDENING)
    return()
  endif()
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE ${FELTO_HARDENING_COMPILE_OPTIONS})
    target_link_options(${target} PRIVATE ${FELTO_HARDENING_LINK_OPTIONS})
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endforeach()
endfunction()
