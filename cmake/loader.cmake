# Two ways to compile the loader's sources.
#
# Image: freestanding 32-bit code, position independent, everything hidden,
# no exceptions, no RTTI, no stack protector, no SSE/x87 code, and no C or
# C++ library. Links of the image use -nostdlib without libgcc, so any helper
# the compiler would pull (64-bit division and the like) fails the link.
set(LOADER_IMAGE_FLAGS
    -m32 -march=i686 -ffreestanding -fno-exceptions -fno-rtti
    -fno-stack-protector -fno-stack-clash-protection -fcf-protection=none
    -fPIE -fvisibility=hidden -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -mno-sse -mno-mmx -mno-80387 -mno-red-zone -O2
    -Wall -Wextra -Wno-unused-parameter
    -include ${CMAKE_SOURCE_DIR}/include/image_build.h)

# The 16-bit real-mode setup program: the same rules, compiled for real mode.
set(LOADER_SETUP_FLAGS
    -m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti
    -fno-stack-protector -fno-stack-clash-protection -fcf-protection=none
    -fno-pic -fno-pie -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -mno-sse -mno-mmx -mno-80387 -mregparm=3 -Os
    -mpreferred-stack-boundary=2 -fno-jump-tables -fno-tree-loop-distribute-patterns
    --param=min-pagesize=0
    -Wall -Wextra -Wno-unused-parameter)

# Host tests: the same sources with -m32, so pointers and records keep their
# 32-bit sizes, and with the machine layer replaced by test doubles.
set(LOADER_HOST_FLAGS -m32 -g -O1 -DLOADER_HOST_TEST -Wall -Wextra -Wno-unused-parameter)

set(LOADER_INCLUDE_DIRS ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})

# loader_subsystem(name SOURCES a.cpp b.cpp [IMAGE_ONLY x.S] [HOST_LIBS lib...])
function(loader_subsystem name)
  cmake_parse_arguments(ARG "" "" "SOURCES;IMAGE_ONLY;HOST_LIBS" ${ARGN})
  add_library(${name}_image OBJECT ${ARG_SOURCES} ${ARG_IMAGE_ONLY})
  target_compile_options(${name}_image PRIVATE ${LOADER_IMAGE_FLAGS})
  target_include_directories(${name}_image PUBLIC ${LOADER_INCLUDE_DIRS} ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_SOURCES)
    add_library(${name}_host STATIC ${ARG_SOURCES})
    target_compile_options(${name}_host PUBLIC ${LOADER_HOST_FLAGS})
    target_link_options(${name}_host PUBLIC -m32)
    target_include_directories(${name}_host PUBLIC ${LOADER_INCLUDE_DIRS} ${CMAKE_CURRENT_SOURCE_DIR})
    if(ARG_HOST_LIBS)
      target_link_libraries(${name}_host PUBLIC ${ARG_HOST_LIBS})
    endif()
  endif()
endfunction()
