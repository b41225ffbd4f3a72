# Programs that tests start themselves (a helper the code under test spawns,
# a driver a Python test runs). In a cross build the kernel cannot start them:
# without binfmt_misc an arm64 program is no executable on the build machine.
# There they are started through a script beside the build that runs them
# with the emulator (CMAKE_CROSSCOMPILING_EMULATOR, as ctest does for the test
# programs themselves); the code under test is unchanged.

# Sets `out` to a path that starts `target`'s program: the program itself, or
# in a cross build its launcher script, build/emulated/<target>.
function(torvane_test_program target out)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(${out} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  set(script ${CMAKE_BINARY_DIR}/emulated/${target})
  file(GENERATE OUTPUT ${script}
       CONTENT "#!/bin/sh\nexec ${emulator} '$<TARGET_FILE:${target}>' \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
  set(${out} ${script} PARENT_SCOPE)
endfunction()
