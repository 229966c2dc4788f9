# Shared by the cross toolchain files: builds for another Debian architecture
# with Debian's cross compilers (crossbuild-essential-<arch>). The target's
# libraries and headers are Debian's own multiarch packages (libcjson-dev:<arch>,
# libgtest-dev:<arch>), installed into this machine's root beside the native
# ones, so no sysroot is needed: the cross compiler already searches
# /usr/include/<triple> and /usr/lib/<triple>.
#
# The including file sets FELTO_CROSS_TRIPLE and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${FELTO_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${FELTO_CROSS_TRIPLE}-g++)

# pkg-config must read the target's .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${FELTO_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})

# Tests run under qemu's user-mode emulator. It is given no library prefix:
# the target's loader and libraries lie where the target expects them
# (/lib/<loader>, /usr/lib/<triple>), and a prefix makes a forked child of an
# emulated process spin for ever. Programs that the tests start are run
# through binfmt_misc with the same emulator.
find_program(FELTO_CROSS_QEMU qemu-${FELTO_CROSS_QEMU_ARCH}-static)
if(FELTO_CROSS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FELTO_CROSS_QEMU})
endif()
