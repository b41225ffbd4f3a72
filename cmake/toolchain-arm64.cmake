# Cross build for Debian arm64 on another Debian machine (scripts/build.sh
# --arch arm64): Debian's cross compiler, the :arm64 development packages
# installed beside the build machine's own (multiarch), and the few that cannot
# be, which scripts/install-deps.sh --arch arm64 unpacks into deps/arm64/root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(TORVANE_ARM64_ROOT ${CMAKE_CURRENT_LIST_DIR}/../deps/arm64/root)
get_filename_component(TORVANE_ARM64_ROOT ${TORVANE_ARM64_ROOT} ABSOLUTE)
list(APPEND CMAKE_PREFIX_PATH ${TORVANE_ARM64_ROOT}/usr)
# gpg-error.h is per architecture; its pkg-config file names no folder.
set(CMAKE_C_FLAGS_INIT "-isystem ${TORVANE_ARM64_ROOT}/usr/include/aarch64-linux-gnu")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${TORVANE_ARM64_ROOT}/usr/include/aarch64-linux-gnu")
set(ENV{PKG_CONFIG_LIBDIR}
    "${TORVANE_ARM64_ROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# Tests run the arm64 programs with qemu-user. Without binfmt_misc the kernel
# cannot start an arm64 program itself, so a program that a test starts goes
# through the same emulator (tests/README.md says how).
find_program(TORVANE_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(TORVANE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TORVANE_QEMU_AARCH64})
endif()
