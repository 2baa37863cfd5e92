# boot_image(NAME <name>
#            PAYLOAD <boot_payload name> | PAYLOAD_BIN <file> PAYLOAD_LD <file>
#            [PAYLOAD_DEPENDS <targets/files>] [LIBS <image libraries>]
#            [WHOLE_LIBS <libraries linked in whole>] [EXCLUDE_FROM_ALL])
#
# Links the boot image NAME: the header, the entries, LIBS (the extraction stage
# and what it needs) and the payload, as one position-independent program linked
# at 0, then assembles it into ${CMAKE_BINARY_DIR}/images/NAME.bin with
# tools/imagebuild (which also refuses any relocation but R_X86_64_RELATIVE and
# takes the real-mode heap end from the real-mode stage's layout facts). Before
# that, tools/linkcheck refuses a weak definition in the link.
#
# PAYLOAD names a payload made by boot_payload(); PAYLOAD_BIN/PAYLOAD_LD give
# the payload file and its constants (the packer's linker symbols) directly.
#
# Results: target NAME (builds the file); properties IMAGE_FILE and IMAGE_ELF on
# it give the paths.
set(BOOT_LZMA_ARCHIVE /usr/lib/x86_64-linux-gnu/liblzma.a CACHE FILEPATH
  "Static liblzma the image decodes with")

function(boot_image name)
  cmake_parse_arguments(BI "EXCLUDE_FROM_ALL" "PAYLOAD;PAYLOAD_BIN;PAYLOAD_LD" "PAYLOAD_DEPENDS;LIBS;WHOLE_LIBS" ${ARGN})
  if(BI_PAYLOAD)
    get_target_property(BI_PAYLOAD_BIN ${BI_PAYLOAD}_payload PAYLOAD_BIN)
    get_target_property(BI_PAYLOAD_LD ${BI_PAYLOAD}_payload PAYLOAD_LDSCRIPT)
    list(APPEND BI_PAYLOAD_DEPENDS ${BI_PAYLOAD}_payload)
  endif()
  set(dir ${CMAKE_BINARY_DIR}/images/${name}.d)
  file(MAKE_DIRECTORY ${dir})
  set(elf ${CMAKE_BINARY_DIR}/images/${name}.elf)
  set(bin ${CMAKE_BINARY_DIR}/images/${name}.bin)
  # The real-mode stage's link facts (its heap end goes into the header).
  set(realmode_layout ${CMAKE_BINARY_DIR}/bootimage/realmode/realmode_layout.txt)

  # The payload enters the link as section .payload.
  file(WRITE ${dir}/payload.S.in
    "\t.section .payload, \"a\"\n\t.incbin \"${BI_PAYLOAD_BIN}\"\n"
    "\t.section .note.GNU-stack, \"\", @progbits\n")
  configure_file(${dir}/payload.S.in ${dir}/payload.S COPYONLY)
  add_custom_command(OUTPUT ${dir}/payload.o
    COMMAND ${CMAKE_C_COMPILER} -c ${dir}/payload.S -o ${dir}/payload.o
    DEPENDS ${dir}/payload.S ${BI_PAYLOAD_BIN} ${BI_PAYLOAD_DEPENDS}
    VERBATIM)
  add_custom_command(OUTPUT ${dir}/image_payload.ld
    COMMAND ${CMAKE_COMMAND} -E copy ${BI_PAYLOAD_LD} ${dir}/image_payload.ld
    DEPENDS ${BI_PAYLOAD_LD} ${BI_PAYLOAD_DEPENDS}
    VERBATIM)

  set(whole)
  foreach(lib ${BI_WHOLE_LIBS})
    list(APPEND whole $<TARGET_FILE:${lib}>)
  endforeach()
  set(archives)
  foreach(lib ${BI_LIBS} bootpaging bootextract kaslr_entropy bootsev bootsevvc insn_decoder bootlib bootmachine)
    list(APPEND archives $<TARGET_FILE:${lib}>)
  endforeach()
  add_custom_command(OUTPUT ${elf}
    COMMAND ld -pie --no-dynamic-linker -z norelro -z noexecstack -z text
            --no-undefined --hash-style=sysv --build-id=none -nostdlib
            --no-warn-rwx-segments
            -L ${dir} -T ${BOOT_IMAGE_LINKER_SCRIPT} -o ${elf}
            --whole-archive $<TARGET_FILE:bootheader> $<TARGET_FILE:bootentry> ${whole}
            --no-whole-archive
            ${dir}/payload.o
            --start-group ${archives} ${BOOT_LZMA_ARCHIVE} --end-group
    DEPENDS bootheader bootentry ${BI_LIBS} ${BI_WHOLE_LIBS} bootpaging bootextract kaslr_entropy bootsev bootsevvc insn_decoder bootlib bootmachine
            ${dir}/payload.o ${dir}/image_payload.ld ${BOOT_IMAGE_LINKER_SCRIPT}
    COMMENT "Linking boot image ${name}"
    VERBATIM COMMAND_EXPAND_LISTS)
  # Every road's own code and no weak default: neither the image's symbol table
  # nor anything its link took holds a weak definition (tools/linkcheck).
  set(link_inputs $<TARGET_FILE:bootheader> $<TARGET_FILE:bootentry> ${whole} ${dir}/payload.o
    ${archives} ${BOOT_LZMA_ARCHIVE})
  add_custom_command(OUTPUT ${bin}
    COMMAND python3 ${BOOT_LINK_CHECK} ${elf} ${link_inputs}
    COMMAND imagebuild ${elf} ${realmode_layout} ${bin}
    DEPENDS imagebuild ${elf} realmode_bin ${realmode_layout} ${BOOT_LINK_CHECK}
    COMMENT "Assembling boot image ${name}"
    VERBATIM COMMAND_EXPAND_LISTS)
  if(BI_EXCLUDE_FROM_ALL)
    add_custom_target(${name} DEPENDS ${bin})
  else()
    add_custom_target(${name} ALL DEPENDS ${bin})
  endif()
  set_target_properties(${name} PROPERTIES IMAGE_FILE ${bin} IMAGE_ELF ${elf})
endfunction()
