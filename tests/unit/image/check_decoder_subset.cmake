# Fails when the image's link ELF carries a part of the decoder library that the
# payload's stream can never use: the stand-ins of lzma_subset.cpp must have
# kept those objects out (their code and tables are several KiB).
execute_process(COMMAND nm ${ELF} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${ELF}")
endif()
set(found)
# CRC-64's table, and the code of the other branch converters and of delta.
foreach(name lzma_crc64_table powerpc_code ia64_code arm_code armthumb_code arm64_code sparc_code
             lzma_delta_coder_init delta_decode)
  if(syms MATCHES "[0-9a-f]+ [A-Za-z] ${name}\n")
    list(APPEND found ${name})
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "${ELF} links unused parts of the decoder library: ${found}")
endif()
