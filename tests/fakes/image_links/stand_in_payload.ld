/* Constants of the stand-in payload of the entry-path images (its size trailer
   says 1 MiB; nothing decodes it). */
__payload_size = 21;
__decoded_size = 0x100000;
__kernel_memory_span = 0x200000;
__kernel_code_span = 0x100000;
__relocation_limit = 0x100000;
__payload_dictionary_size = 0x100000;
__payload_inplace_margin = 0x10000;
__payload_decode_lead = 0;
__payload_decoder_memory = 0x110000;
__payload_decoder_allocations = 8;
