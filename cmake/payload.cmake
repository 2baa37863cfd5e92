# boot_payload(NAME KERNEL <path-or-genexpr> [DEPENDS targets-or-files...])
#
# Packs a kernel proper into the image's payload at build time: runs
# boot_relocs on KERNEL (an ELF64 meeting the README's "Kernel contract"),
# then boot_payload on KERNEL and the lists. KERNEL may be a generator
# expression such as $<TARGET_FILE:probe_kernel>; name the producing target
# in DEPENDS so it is built first.
#
# Outputs, in ${CMAKE_BINARY_DIR}/payload/NAME/:
#   relocs.bin             the relocation lists appended to the ELF file
#   payload.bin            the payload: .xz stream + u32 decoded-size trailer
#   payload_constants.h    #define PAYLOAD_SIZE, DECODED_SIZE, KERNEL_MEMORY_SPAN,
#                          KERNEL_CODE_SPAN, RELOCATION_LIMIT,
#                          PAYLOAD_DICTIONARY_SIZE, PAYLOAD_INPLACE_MARGIN,
#                          PAYLOAD_DECODE_LEAD, PAYLOAD_DECODER_MEMORY,
#                          PAYLOAD_DECODER_ALLOCATIONS (plain hex numbers)
#   payload_constants.ld   the same values as linker symbols __payload_size,
#                          __decoded_size, __kernel_memory_span,
#                          __kernel_code_span, __relocation_limit,
#                          __payload_dictionary_size, __payload_inplace_margin,
#                          __payload_decode_lead, __payload_decoder_memory,
#                          __payload_decoder_allocations (for INCLUDE)
# The linker symbols are absolute (SHN_ABS): use them in linker-script
# expressions; code should take the numbers from the header, since taking the
# address of an absolute symbol in position-independent code does not give
# the number back once the image runs elsewhere.
# Target: NAME_payload (builds all four). Its properties PAYLOAD_DIR,
# PAYLOAD_BIN, PAYLOAD_HEADER, PAYLOAD_LDSCRIPT hold the paths.
# Variables set in the caller's scope: NAME_PAYLOAD_DIR, NAME_PAYLOAD_BIN,
# NAME_PAYLOAD_HEADER, NAME_PAYLOAD_LDSCRIPT.
# A consumer that embeds payload.bin (e.g. with .incbin) or includes the
# header should list the file in its OBJECT_DEPENDS and depend on NAME_payload.
function(boot_payload name)
  cmake_parse_arguments(BP "" "KERNEL" "DEPENDS" ${ARGN})
  if(NOT BP_KERNEL)
    message(FATAL_ERROR "boot_payload(${name}): KERNEL is required")
  endif()
  set(dir ${CMAKE_BINARY_DIR}/payload/${name})
  file(MAKE_DIRECTORY ${dir})
  set(relocs ${dir}/relocs.bin)
  set(bin ${dir}/payload.bin)
  set(header ${dir}/payload_constants.h)
  set(ldscript ${dir}/payload_constants.ld)

  add_custom_command(OUTPUT ${relocs}
    COMMAND $<TARGET_FILE:boot_relocs> ${BP_KERNEL} ${relocs}
    DEPENDS boot_relocs ${BP_KERNEL} ${BP_DEPENDS}
    COMMENT "Extracting relocation lists of ${name}"
    VERBATIM)
  add_custom_command(OUTPUT ${bin} ${header} ${ldscript}
    COMMAND $<TARGET_FILE:boot_payload> --kernel ${BP_KERNEL} --relocs ${relocs}
            --payload ${bin} --header ${header} --ldscript ${ldscript}
    DEPENDS boot_payload ${relocs} ${BP_KERNEL} ${BP_DEPENDS}
    COMMENT "Packing payload ${name}"
    VERBATIM)
  add_custom_target(${name}_payload DEPENDS ${relocs} ${bin} ${header} ${ldscript})
  set_target_properties(${name}_payload PROPERTIES
    PAYLOAD_DIR ${dir} PAYLOAD_BIN ${bin} PAYLOAD_HEADER ${header} PAYLOAD_LDSCRIPT ${ldscript})

  set(${name}_PAYLOAD_DIR ${dir} PARENT_SCOPE)
  set(${name}_PAYLOAD_BIN ${bin} PARENT_SCOPE)
  set(${name}_PAYLOAD_HEADER ${header} PARENT_SCOPE)
  set(${name}_PAYLOAD_LDSCRIPT ${ldscript} PARENT_SCOPE)
endfunction()
