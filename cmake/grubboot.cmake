# boot_grub_test(NAME <test> IMAGE <image target> EXPECT <perl regex>
#                EXIT <qemu status or "timeout"> [CMDLINE <text>] [TIMEOUT <s>]
#                [QEMU_ARGS ...])
# A boot test (label "boot"): the image booted through GRUB's BIOS "linux"
# command under SeaBIOS; its serial log lands in ${CMAKE_BINARY_DIR}/bootlogs.
function(boot_grub_test)
  cmake_parse_arguments(GT "" "NAME;IMAGE;EXPECT;EXIT;CMDLINE;TIMEOUT" "QEMU_ARGS" ${ARGN})
  if(NOT GT_TIMEOUT)
    set(GT_TIMEOUT 30)
  endif()
  get_target_property(file ${GT_IMAGE} IMAGE_FILE)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/bootlogs)
  add_test(NAME ${GT_NAME}
    COMMAND ${BOOT_ROOT}/tests/boot/grub_bios_linux.sh ${file}
            ${CMAKE_BINARY_DIR}/bootlogs/${GT_NAME}.log "${GT_EXPECT}" ${GT_EXIT}
            "${GT_CMDLINE}" ${GT_QEMU_ARGS})
  math(EXPR inner "${GT_TIMEOUT} - 5")
  set_tests_properties(${GT_NAME} PROPERTIES LABELS boot TIMEOUT ${GT_TIMEOUT}
    ENVIRONMENT "BOOT_TIMEOUT=${inner}")
endfunction()
