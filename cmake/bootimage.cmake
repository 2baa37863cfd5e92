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
# Results: target NAME (builds the file); properties IMAGE_FILE, IMAGE_ELF and
# IMAGE_MAP (the link map) on it give the paths.
set(BOOT_LZMA_ARCHIVE /usr/lib/x86_64-linux-gnu/liblzma.a CACHE FILEPATH
  "Static liblzma the image decodes with")

# The image links a copy of that archive in which the objects of the decoding
# loops (LZMA and LZMA2, the dictionary, the branch converter, CRC-32, the
# coder chain) start on 64-byte boundaries: where those loops fall against the
# processor's 64-byte fetch blocks then no longer depends on what the link puts
# before them (a third of the branch converter's speed, measured), and the
# benchmark's unpackers see the same placement as the image.
set(BOOT_IMAGE_LZMA_ARCHIVE ${CMAKE_BINARY_DIR}/lzma/liblzma-image.a)
set(BOOT_LZMA_HOT_MEMBERS liblzma_la-lzma_decoder.o liblzma_la-lzma2_decoder.o liblzma_la-lz_decoder.o
  liblzma_la-x86.o liblzma_la-simple_coder.o liblzma_la-crc32_fast.o liblzma_la-common.o)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/lzma)
add_custom_command(OUTPUT ${BOOT_IMAGE_LZMA_ARCHIVE}
  COMMAND ${CMAKE_COMMAND} -DIN=${BOOT_LZMA_ARCHIVE} -DOUT=${BOOT_IMAGE_LZMA_ARCHIVE} "-DHOT=${BOOT_LZMA_HOT_MEMBERS}"
          -P ${BOOT_ROOT}/bootimage/extract/align_lzma.cmake
  DEPENDS ${BOOT_LZMA_ARCHIVE} ${BOOT_ROOT}/bootimage/extract/align_lzma.cmake
  COMMENT "Aligning the image's copy of the decoder library"
  VERBATIM)
add_custom_target(image_lzma_archive DEPENDS ${BOOT_IMAGE_LZMA_ARCHIVE})
# Linked whole before the library: the stand-ins that keep the library's parts
# the payload can never use out of the link (bootimage/extract/lzma_subset.cpp).
set(BOOT_IMAGE_WHOLE_DECODER_LIBS bootlzma_subset)

# The link drops every section nothing reaches. What loaders, firmware and the
# image assembler find by address rather than by reference is kept from here:
# the entries the header fields point at and the kernel information record.
set(BOOT_IMAGE_ROOTS)
foreach(sym boot_entry_32 boot_entry_64 firmware_image_entry compat_image_entry compat_handover_entry
            handover_entry_64_place kernel_info)
  list(APPEND BOOT_IMAGE_ROOTS --require-defined=${sym})
endforeach()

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
  set(map ${CMAKE_BINARY_DIR}/images/${name}.map)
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
  add_custom_command(OUTPUT ${elf} ${map}
    COMMAND ld -pie --no-dynamic-linker -z norelro -z noexecstack -z text
            --no-undefined --hash-style=sysv --build-id=none -nostdlib
            --no-warn-rwx-segments --gc-sections ${BOOT_IMAGE_ROOTS}
            -L ${dir} -T ${BOOT_IMAGE_LINKER_SCRIPT} -o ${elf} -Map ${map}
            --whole-archive $<TARGET_FILE:bootheader> $<TARGET_FILE:bootentry> ${whole}
            $<TARGET_FILE:bootlzma_subset>
            --no-whole-archive
            ${dir}/payload.o
            --start-group ${archives} ${BOOT_IMAGE_LZMA_ARCHIVE} --end-group
    DEPENDS bootheader bootentry ${BI_LIBS} ${BI_WHOLE_LIBS} bootpaging bootextract kaslr_entropy bootsev bootsevvc insn_decoder bootlib bootmachine
            bootlzma_subset image_lzma_archive ${BOOT_IMAGE_LZMA_ARCHIVE}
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
  set_target_properties(${name} PROPERTIES IMAGE_FILE ${bin} IMAGE_ELF ${elf} IMAGE_MAP ${map})
endfunction()

# boot_image_size_report(<image target>): the command that prints the image's
# bytes by room and its overhead beyond the payload (tools/imagesize).
function(boot_image_size_report_command out image)
  get_target_property(file ${image} IMAGE_FILE)
  get_target_property(elf ${image} IMAGE_ELF)
  get_target_property(map ${image} IMAGE_MAP)
  set(${out} python3 ${BOOT_ROOT}/tools/imagesize/image_size_report.py ${file} ${elf} ${map}
    ${BOOT_REALMODE_LAYOUT} PARENT_SCOPE)
endfunction()
