# Compiles one source against the public headers. As it is, it must compile: this control proves the flags,
# the include path and the correct calls next to the trap. Unless TRAP is OFF, it is compiled again with
# -DVARNEL_TRAP, which enables one call that must not compile, and must fail on a deleted Connect.
#
# cmake -DCOMPILER=<c++> -DINCLUDE_DIR=<include> -DSOURCE=<file.cpp> -DWORK_DIR=<dir> [-DTRAP=OFF] -P check.cmake
foreach(var COMPILER INCLUDE_DIR SOURCE WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check.cmake needs -D${var}=...")
  endif()
endforeach()
if(NOT DEFINED TRAP)
  set(TRAP ON)
endif()

get_filename_component(name "${SOURCE}" NAME_WE)
file(MAKE_DIRECTORY "${WORK_DIR}")
# LC_ALL=C keeps the compiler's diagnostics in English, where the check below looks for "deleted".
set(compile ${CMAKE_COMMAND} -E env LC_ALL=C
    ${COMPILER} -std=c++20 -Wall -Wextra -Wpedantic -Werror -I${INCLUDE_DIR} -c "${SOURCE}")

execute_process(COMMAND ${compile} -o "${WORK_DIR}/${name}.o"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${name}: the control (without VARNEL_TRAP) does not compile:\n${output}")
endif()
message(STATUS "${name}: compiles without VARNEL_TRAP")
if(NOT TRAP)
  return()
endif()

execute_process(COMMAND ${compile} -DVARNEL_TRAP -o "${WORK_DIR}/${name}-trap.o"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "${name}: the trap compiles")
endif()
if(NOT output MATCHES "deleted[^\n]*Connect")
  message(FATAL_ERROR "${name}: the trap fails, but not on a deleted Connect:\n${output}")
endif()
string(REGEX MATCH "[^\n]*deleted[^\n]*Connect[^\n]*" diagnostic "${output}")
message(STATUS "${name}: with VARNEL_TRAP: ${diagnostic}")
