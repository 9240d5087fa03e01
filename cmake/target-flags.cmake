# Compile rules of everything that goes into the image.
#
# Only the compiler's own freestanding headers (stdint.h, stddef.h, stdbool.h, stdarg.h)
# and the project's lib/include are on the include path: -nostdinc removes every other
# system header, so an include of a hosted header (<vector>, <stdio.h>, ...) fails to compile.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE TARVO_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-libgcc-file-name
                OUTPUT_VARIABLE TARVO_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)

set(TARVO_TARGET_ARCH -march=armv5te -marm -mfloat-abi=soft -mno-unaligned-access)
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
