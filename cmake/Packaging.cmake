# Install rules and the Debian package.
#
# felto reads felto.ini and writes kivo.json beside its own executable, so the
# executable gets a folder of its own, /usr/lib/felto, which stays read-only
# at run time. Two links beside it point to where those files really live:
#   felto.ini -> /etc/felto/felto.ini   (edited by administrators, a conffile)
#   kivo.json -> /run/felto/kivo.json   (rewritten at every start; the unit's
#                                        RuntimeDirectory makes the folder)
#
# Only the "felto" component is installed and packaged: the stand-in hardware
# library, the demo and the test programs never are.
#
#   DESTDIR=/tmp/stage cmake --install build --component felto
#   cpack --config build/CPackConfig.cmake      # felto_<version>_<arch>.deb

set(FELTO_INSTALL_DIR "lib/felto" CACHE STRING
  "Folder of the felto executable, relative to the install prefix")
set(FELTO_CONFIG_DIR "/etc/felto" CACHE PATH
  "Folder of the felto.ini that administrators edit")
set(FELTO_RUNTIME_DIR "/run/felto" CACHE PATH
  "Folder that holds kivo.json at run time (the unit's RuntimeDirectory)")
set(FELTO_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH
  "Folder of the systemd unit")

set(felto_pkg_src ${CMAKE_CURRENT_LIST_DIR}/../packaging)

install(TARGETS felto RUNTIME DESTINATION ${FELTO_INSTALL_DIR} COMPONENT felto)

# The links are made at install time so that DESTDIR and a packaging prefix
# are honoured; they may dangle until the package has put /etc in place.
install(CODE "
  set(felto_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${FELTO_INSTALL_DIR}\")
  file(MAKE_DIRECTORY \"\${felto_dir}\")
  message(STATUS \"Installing links: \${felto_dir}/felto.ini, \${felto_dir}/kivo.json\")
  file(CREATE_LINK \"${FELTO_CONFIG_DIR}/felto.ini\" \"\${felto_dir}/felto.ini\" SYMBOLIC)
  file(CREATE_LINK \"${FELTO_RUNTIME_DIR}/kivo.json\" \"\${felto_dir}/kivo.json\" SYMBOLIC)
" COMPONENT felto)

install(FILES ${felto_pkg_src}/felto.ini DESTINATION ${FELTO_CONFIG_DIR} COMPONENT felto)
install(FILES ${felto_pkg_src}/felto.service DESTINATION ${FELTO_SYSTEMD_UNIT_DIR} COMPONENT felto)
install(FILES ${felto_pkg_src}/once.conf DESTINATION share/doc/felto/examples COMPONENT felto)

# Manual pages are shipped compressed, as Debian's policy asks.
find_program(FELTO_GZIP gzip REQUIRED)
set(felto_man_gz ${CMAKE_CURRENT_BINARY_DIR}/felto.8.gz)
add_custom_command(OUTPUT ${felto_man_gz}
  COMMAND ${FELTO_GZIP} -9 -n -c ${felto_pkg_src}/felto.8 > ${felto_man_gz}
  DEPENDS ${felto_pkg_src}/felto.8
  COMMENT "Compressing the manual page felto(8)"
  VERBATIM)
add_custom_target(felto_manpage ALL DEPENDS ${felto_man_gz})
install(FILES ${felto_man_gz} DESTINATION share/man/man8 COMPONENT felto)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME felto)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "felto")
set(CPACK_PACKAGE_CONTACT "felto maintainers <felto@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "supervisor that keeps one program running")
set(CPACK_PACKAGE_DESCRIPTION
  "felto starts one configured program, checks once a second that it lives,\n\
starts it again when it has gone and stops it when the service stops.\n\
At start-up it queries the board's hardware-interface library for the\n\
platform capability document. Runs as the systemd service felto.service,\n\
configured in /etc/felto/felto.ini.")
# Install into the staging folder through DESTDIR, so that the absolute
# destinations (/etc, /lib/systemd) land inside the package; with DESTDIR,
# CPACK_INSTALL_PREFIX is the prefix the package installs under.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL felto)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# The architecture is the target's, never the build machine's: a cross build
# for a board is labelled from the compiler's target triple (e.g.
# aarch64-linux-gnu gives arm64), as dpkg itself names it.
include(${CMAKE_CURRENT_LIST_DIR}/DebArchitecture.cmake)
felto_deb_architecture(FELTO_DEB_ARCHITECTURE)
if(FELTO_DEB_ARCHITECTURE)
  message(STATUS "The Debian package is for ${FELTO_DEB_ARCHITECTURE}")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${FELTO_DEB_ARCHITECTURE})
endif()

# Dependencies: computed from the binary by dpkg-shlibdeps, for the target,
# from the symbols files of the target architecture's libraries (libc6:arm64
# for an arm64 build; scripts/cross.sh installs them). The hardware library is
# loaded at run time and is not a dependency. A library that felto loads at
# run time itself is invisible to dpkg-shlibdeps: its package is declared here,
# in CPACK_DEBIAN_PACKAGE_DEPENDS.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# cJSON is loaded at run time too, so the binary records no need of it; felto
# needs it all the same, and declares it (the relation comes from
# cmake/CJsonRuntime.cmake). CPack adds the computed dependencies to this.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${FELTO_CJSON_DEPENDENCY}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# conffiles, and the maintainer scripts that tell systemd about the unit.
set(felto_control_dir ${CMAKE_CURRENT_BINARY_DIR}/felto-deb-control)
file(MAKE_DIRECTORY ${felto_control_dir})
file(WRITE ${felto_control_dir}/conffiles "${FELTO_CONFIG_DIR}/felto.ini\n")
foreach(script postinst prerm postrm)
  configure_file(${felto_pkg_src}/${script} ${felto_control_dir}/${script} COPYONLY)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${felto_control_dir}/conffiles
  ${felto_control_dir}/postinst
  ${felto_control_dir}/prerm
  ${felto_control_dir}/postrm)

include(CPack)
