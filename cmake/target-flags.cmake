# Compile rules of everything that goes into the image.
#
# Only the compiler's own freestanding headers (stdint.h, stddef.h, stdbool.h, stdarg.h)
# and the project's lib/include are on the include path: -nostdinc removes every other
# system header, so an include of a hosted header (<vector>, <stdio.h>, ...) fails to compile.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE TARVO_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-libgcc-file-name
                OUTPUT_VARIABLE TARVO_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)

# Architecture baseline of the code compiled here (the start-up files choose theirs by .arch).
#   armv5te (default): every ARMv5TE or later processor.
#   armv4: also the ARMv4 and ARMv4T rows of the CPU-type table (SA-110/SA-1100, SA-1110,
#          ARM720T, TI925T). For plain ARMv4, GCC returns with `mov pc, lr` and calls through
#          a register with `mov lr, pc; mov pc, rN` (no BX, no BLX); what ARMv4 lacks (CLZ, say)
#          would become a libgcc call, and the compiler's libgcc is ARMv4T code with BX, so
#          tools/build-image refuses an ARMv4 image that links any libgcc routine. libfdt is
#          Debian's ARMv5TE build either way: an ARMv4 processor must be booted with ATAGs, not
#          a device tree (tools/build-image --help).
set(TARVO_BASELINE armv5te CACHE STRING
    "Architecture baseline of the image's code: armv5te or armv4")
set_property(CACHE TARVO_BASELINE PROPERTY STRINGS armv5te armv4)
if(TARVO_BASELINE STREQUAL "armv5te")
  set(TARVO_TARGET_ARCH -march=armv5te -marm -mfloat-abi=soft -mno-unaligned-access)
elseif(TARVO_BASELINE STREQUAL "armv4")
  set(TARVO_TARGET_ARCH -march=armv4 -marm -mfloat-abi=soft -mno-unaligned-access)
else()
  message(FATAL_ERROR "TARVO_BASELINE is '${TARVO_BASELINE}': armv5te or armv4")
endif()
set(TARVO_TARGET_COMMON
    ${TARVO_TARGET_ARCH}
    -ffreestanding -nostdinc -nostdlib
    -fPIC -fno-plt -fno-common -fno-stack-protector
    -ffunction-sections -fdata-sections
    -O2 -g -Wall -Wextra)
set(TARVO_TARGET_CXX
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
    -fno-asynchronous-unwind-tables -fno-unwind-tables -std=gnu++17)

# The compiler's own include directory is named explicitly: CMake drops it from
# include_directories() as an implicit one, and -nostdinc would then hide it.
add_compile_options(
    "$<$<COMPILE_LANGUAGE:C,CXX,ASM>:${TARVO_TARGET_COMMON}>"
    "$<$<COMPILE_LANGUAGE:C,CXX,ASM>:-isystem;${TARVO_GCC_INCLUDE}>"
    "$<$<COMPILE_LANGUAGE:C>:-Werror=implicit-function-declaration>"
    "$<$<COMPILE_LANGUAGE:CXX>:${TARVO_TARGET_CXX}>")
include_directories(BEFORE ${PROJECT_SOURCE_DIR}/lib/include)
# The armel port's libfdt as tools/install-deps unpacks it: libfdt.a and include/.
set(TARVO_LIBFDT_DIR ${PROJECT_SOURCE_DIR}/build/third-party/libfdt-armel)
