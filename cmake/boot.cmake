# Build helpers shared by every room of the tree.
#
# Image code is built twice from the same sources: once freestanding, with the
# flags the boot environment needs, and once hosted (BOOT_HOSTED=1) so host tests
# can link it. The hosted form renames the image's libc-like routines (see
# bootimage/lib/libc.h) so they never collide with the host C library.

set(BOOT_ROOT ${CMAKE_SOURCE_DIR})

# Flags of the 64-bit image stage.
set(BOOT_IMAGE64_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
  -fno-unwind-tables -fno-stack-protector -mno-red-zone -mgeneral-regs-only
  -fPIE -fvisibility=hidden -fno-threadsafe-statics -fno-use-cxa-atexit
  -fno-common -fno-plt -fno-jump-tables -O2 -g
  -ffunction-sections -fdata-sections
  -Wall -Wextra -Werror -Wno-unused-parameter)

# Components whose code runs once per boot, away from the decoding loop, are
# built for size: every byte of the image is read from the boot medium and
# loaded. The sources on the decoding path (the memory routines the decoder
# library calls, the unpacking with its segment moves and relocation pass, the
# decoder's allocator) stay built for speed. The SEV support keeps its speed
# flags: its exception handler runs for every intercepted instruction.
set(BOOT_SIZE_COMPONENTS bootentry bootpaging bootextract kaslr_entropy bootlzma_subset bootlib bootmachine
  firmware_calls firmware_console firmware_stub firmware_platform)
set(BOOT_SPEED_SOURCES memory.cpp unpack.cpp decoder_arena.cpp)

# Flags of 32-bit protected-mode code (the image's 32-bit entry helpers).
set(BOOT_IMAGE32_FLAGS
  -m32 -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
  -fno-unwind-tables -fno-stack-protector -mgeneral-regs-only -fno-pic
  -fno-threadsafe-statics -fno-use-cxa-atexit -fno-common -O2 -g
  -Wall -Wextra -Werror -Wno-unused-parameter)

# Flags of the 16-bit real-mode stage.
set(BOOT_REALMODE_FLAGS
  -m16 -march=i386 -Os -ffreestanding -fno-exceptions -fno-rtti
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector
  -mregparm=3 -mgeneral-regs-only -fno-pic -fno-threadsafe-statics
  -fno-use-cxa-atexit -fno-common -fno-jump-tables -g
  -Wall -Wextra -Werror -Wno-unused-parameter)

set(BOOT_HOST_FLAGS -O1 -g -Wall -Wextra -Werror -Wno-unused-parameter
  -fno-strict-aliasing)
set(BOOT_HOST_DEFS BOOT_HOSTED=1)
if(BOOT_SANITIZE)
  set(BOOT_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
else()
  set(BOOT_SAN_FLAGS)
endif()

set(BOOT_INCLUDE_DIRS ${BOOT_ROOT}/bootimage/include ${BOOT_ROOT}/bootimage)

# boot_component(NAME STAGE image64|image32|realmode SOURCES ...
#                [IMAGE_ONLY] [HOST_ONLY] [DEPENDS ...])
# Makes NAME (freestanding static library for the given stage) and NAME_host
# (hosted static library for tests) from the same sources. What the image's
# link or its assembly would give them, hosted tests link from tests/fakes.
function(boot_component name)
  cmake_parse_arguments(BC "IMAGE_ONLY;HOST_ONLY" "STAGE" "SOURCES;DEPENDS;IMAGE_FLAGS" ${ARGN})
  if(NOT BC_STAGE)
    set(BC_STAGE image64)
  endif()
  if(NOT BC_HOST_ONLY)
    add_library(${name} STATIC ${BC_SOURCES})
    if(BC_STAGE STREQUAL "image64")
      set(flags ${BOOT_IMAGE64_FLAGS})
    elseif(BC_STAGE STREQUAL "image32")
      set(flags ${BOOT_IMAGE32_FLAGS})
    elseif(BC_STAGE STREQUAL "realmode")
      set(flags ${BOOT_REALMODE_FLAGS})
    else()
      message(FATAL_ERROR "boot_component ${name}: unknown stage ${BC_STAGE}")
    endif()
    if(BC_STAGE STREQUAL "image64" AND name IN_LIST BOOT_SIZE_COMPONENTS)
      list(APPEND flags -Os)
      foreach(src ${BC_SOURCES})
        get_filename_component(file ${src} NAME)
        if(file IN_LIST BOOT_SPEED_SOURCES)
          set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS $<$<STREQUAL:$<TARGET_PROPERTY:NAME>,${name}>:-O2>)
        endif()
      endforeach()
    endif()
    target_compile_options(${name} PRIVATE ${flags} ${BC_IMAGE_FLAGS})
    target_compile_definitions(${name} PRIVATE BOOT_STAGE_${BC_STAGE}=1)
    target_include_directories(${name} PUBLIC ${BOOT_INCLUDE_DIRS})
    foreach(dep ${BC_DEPENDS})
      target_include_directories(${name} PUBLIC $<TARGET_PROPERTY:${dep},INTERFACE_INCLUDE_DIRECTORIES>)
    endforeach()
  endif()
  if(NOT BC_IMAGE_ONLY)
    add_library(${name}_host STATIC ${BC_SOURCES})
    target_compile_options(${name}_host PRIVATE ${BOOT_HOST_FLAGS} ${BOOT_SAN_FLAGS})
    target_compile_definitions(${name}_host PUBLIC ${BOOT_HOST_DEFS})
    target_include_directories(${name}_host PUBLIC ${BOOT_INCLUDE_DIRS})
    target_link_options(${name}_host INTERFACE ${BOOT_SAN_FLAGS})
    foreach(dep ${BC_DEPENDS})
      target_link_libraries(${name}_host PUBLIC ${dep}_host)
    endforeach()
  endif()
endfunction()

# boot_unit_test(NAME SOURCES ... LIBS ... [LABELS ...])
# A GoogleTest executable registered with CTest, label "unit" unless told otherwise.
function(boot_unit_test name)
  cmake_parse_arguments(BT "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT BT_LABELS)
    set(BT_LABELS unit)
  endif()
  add_executable(${name} ${BT_SOURCES})
  target_compile_options(${name} PRIVATE ${BOOT_HOST_FLAGS} ${BOOT_SAN_FLAGS})
  target_compile_definitions(${name} PRIVATE ${BOOT_HOST_DEFS})
  target_include_directories(${name} PRIVATE ${BOOT_INCLUDE_DIRS} ${BOOT_ROOT})
  target_link_options(${name} PRIVATE ${BOOT_SAN_FLAGS})
  target_link_libraries(${name} PRIVATE ${BT_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} PROPERTIES LABELS "${BT_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()
