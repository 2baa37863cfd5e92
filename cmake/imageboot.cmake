# boot_image_test(NAME <test> IMAGE <image target>
#                 CLIENT grub|grub16|kernel|testloader|ovmf
#                 EXIT <qemu status, "halted" or "timeout"> [EXPECT <regex>] [EXPECT_RAW <regex>]
#                 [HALT_CS <selector>] [HALT_IN <symbol of the image's link>]
#                 [BIOS_TEXT]
#                 [CMDLINE <text>] [LOADER_ARGS <text>] [MEMORY <qemu -m>]
#                 [TIMEOUT <s>] [BLOCK_INTACT] [FIELDS key=value ...]
#                 [NMI_IN_IMAGE <count>] [QEMU_ARGS ...])
# A boot test (label "boot") run by tests/boot/boot_image.py: the image booted
# under QEMU through GRUB's BIOS "linux" or "linux16" command, QEMU's own -kernel
# loader (SeaBIOS runs the real-mode stage), the multiboot test loader or OVMF's
# own PE loader.
# Serial logs land in ${CMAKE_BINARY_DIR}/boot-logs (NAME.log, kept as
# NAME.log.failed when the test fails).
function(boot_image_test)
  cmake_parse_arguments(IT "BLOCK_INTACT;BIOS_TEXT"
    "NAME;IMAGE;CLIENT;EXIT;EXPECT;EXPECT_RAW;CMDLINE;LOADER_ARGS;MEMORY;TIMEOUT;HALT_CS;HALT_IN;NMI_IN_IMAGE"
    "FIELDS;QEMU_ARGS" ${ARGN})
  if(NOT IT_TIMEOUT)
    set(IT_TIMEOUT 30)
  endif()
  if(NOT IT_MEMORY)
    set(IT_MEMORY 512)
  endif()
  get_target_property(file ${IT_IMAGE} IMAGE_FILE)
  get_target_property(elf ${IT_IMAGE} IMAGE_ELF)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/boot-logs)
  math(EXPR inner "${IT_TIMEOUT} - 5")
  set(args --client ${IT_CLIENT} --image ${file} --log ${CMAKE_BINARY_DIR}/boot-logs/${IT_NAME}.log
    --timeout ${inner} --memory ${IT_MEMORY} --exit ${IT_EXIT})
  if(DEFINED IT_EXPECT)
    list(APPEND args "--expect=${IT_EXPECT}")
  endif()
  if(DEFINED IT_EXPECT_RAW)
    list(APPEND args "--expect-raw=${IT_EXPECT_RAW}")
  endif()
  if(IT_BIOS_TEXT)
    list(APPEND args --bios-text)
  endif()
  if(IT_CMDLINE)
    list(APPEND args "--cmdline=${IT_CMDLINE}")
  endif()
  if(IT_LOADER_ARGS)
    list(APPEND args "--loader-args=${IT_LOADER_ARGS}")
  endif()
  if(IT_HALT_CS)
    list(APPEND args --halt-cs ${IT_HALT_CS})
  endif()
  if(IT_HALT_IN)
    list(APPEND args --halt-in ${IT_HALT_IN} --elf ${elf})
  endif()
  if(IT_NMI_IN_IMAGE)
    list(APPEND args --nmi-in-image ${IT_NMI_IN_IMAGE} --elf ${elf})
  endif()
  if(IT_BLOCK_INTACT)
    list(APPEND args --block-intact)
  endif()
  boot_append_flags(args --field ${IT_FIELDS})
  boot_append_flags(args --qemu-arg ${IT_QEMU_ARGS})
  add_test(NAME ${IT_NAME} COMMAND python3 ${BOOT_ROOT}/tests/boot/boot_image.py ${args})
  set_tests_properties(${IT_NAME} PROPERTIES LABELS boot TIMEOUT ${IT_TIMEOUT}
    ENVIRONMENT "TESTLOADER_ELF=$<TARGET_FILE:testloader>")
endfunction()
