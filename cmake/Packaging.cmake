# Install rules of the "felto" component, which the Debian package is made
# of (debian/rules installs them; dh_installsystemd adds the unit's scripts).
#
# felto reads felto.ini and writes kivo.json beside its own executable, so the
# executable gets a folder of its own, /usr/lib/felto, which stays read-only
# at run time. Two links beside it point to where those files really live:
#   felto.ini -> /etc/felto/felto.ini    (edited by administrators, a conffile)
#   kivo.json -> /var/lib/felto/kivo.json (rewritten at every start and kept
#                                          across stops; the unit's
#                                          StateDirectory makes the folder)
#
# The folders come from GNUInstallDirs, so a package build's choices
# (debhelper passes the prefix, SYSCONFDIR and LOCALSTATEDIR) take effect.
# The unit names /usr/lib/felto/felto and systemd's StateDirectory= is always
# below /var/lib, so the installed service works with the prefix /usr, the
# default here (GNUInstallDirs then puts SYSCONFDIR at /etc and LOCALSTATEDIR
# at /var). Only the "felto" component is installed: the stand-in hardware
# library, the demo and the test programs never are.
#
#   DESTDIR=/tmp/stage cmake --install build --component felto

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

# The executable's folder is not LIBDIR (a multiarch folder in a package
# build) nor LIBEXECDIR: /usr/lib/felto/felto is where the unit, the
# administrators' drop-ins and their scripts have found it from the start.
set(FELTO_INSTALL_DIR "lib/felto" CACHE STRING
  "Folder of the felto executable, relative to the install prefix")
set(FELTO_CONFIG_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/felto")
set(FELTO_STATE_DIR "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/felto")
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
  file(CREATE_LINK \"${FELTO_STATE_DIR}/kivo.json\" \"\${felto_dir}/kivo.json\" SYMBOLIC)
" COMPONENT felto)

install(FILES ${felto_pkg_src}/felto.ini DESTINATION ${FELTO_CONFIG_DIR} COMPONENT felto)
install(FILES ${felto_pkg_src}/felto.service DESTINATION ${FELTO_SYSTEMD_UNIT_DIR} COMPONENT felto)
install(FILES ${felto_pkg_src}/once.conf ${felto_pkg_src}/hardening.conf ${felto_pkg_src}/nocore.conf
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT felto)

# Manual pages are shipped compressed, as Debian's policy asks.
find_program(FELTO_GZIP gzip REQUIRED)
set(felto_man_gz ${CMAKE_CURRENT_BINARY_DIR}/felto.8.gz)
add_custom_command(OUTPUT ${felto_man_gz}
  COMMAND ${FELTO_GZIP} -9 -n -c ${felto_pkg_src}/felto.8 > ${felto_man_gz}
  DEPENDS ${felto_pkg_src}/felto.8
  COMMENT "Compressing the manual page felto(8)"
  VERBATIM)
add_custom_target(felto_manpage ALL DEPENDS ${felto_man_gz})
install(FILES ${felto_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT felto)
