# The folder of the i386 libraries, as the compiler names it.
execute_process(COMMAND gcc -m32 -print-multiarch
                OUTPUT_VARIABLE I386_MULTIARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE multiarch_result)
if(NOT multiarch_result EQUAL 0 OR I386_MULTIARCH STREQUAL "")
  message(FATAL_ERROR "gcc -m32 -print-multiarch names no i386 library folder (is g++-multilib installed?)")
endif()
find_library(LZMA_I386 NAMES liblzma.so PATHS /usr/lib/${I386_MULTIARCH} NO_DEFAULT_PATH REQUIRED)
