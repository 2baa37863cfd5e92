/*
 * What the image's link provides to the unpacker, as room of fixed size: the
 * payload at its link address, the decoder's arena and the build constants.
 * The constants are written once per payload by unpack_blob_load, so they lie
 * in writable data here; each has a second name for it to write through.
 */
#define PAYLOAD_ROOM (48 << 20)
#define ARENA_ROOM (24 << 20)

	.section .bss.unpack_blob, "aw", @nobits
	.balign	4096
	.globl	payload_start, unpack_blob_payload_area
payload_start:
unpack_blob_payload_area:
	.skip	PAYLOAD_ROOM
	.balign	4096
	.globl	decoder_arena_start, decoder_arena_end
decoder_arena_start:
	.skip	ARENA_ROOM
decoder_arena_end:

	.section .data.unpack_blob, "aw"
	.balign	8
	.globl	unpack_blob_payload_room, unpack_blob_arena_room
unpack_blob_payload_room:
	.quad	PAYLOAD_ROOM
unpack_blob_arena_room:
	.quad	ARENA_ROOM
	.globl	kernel_memory_span, unpack_blob_kernel_memory_span
kernel_memory_span:
unpack_blob_kernel_memory_span:
	.quad	0
	.globl	kernel_code_span, unpack_blob_kernel_code_span
kernel_code_span:
unpack_blob_kernel_code_span:
	.quad	0
	.globl	relocation_limit, unpack_blob_relocation_limit
relocation_limit:
unpack_blob_relocation_limit:
	.quad	0
	.globl	payload_size, unpack_blob_payload_size
payload_size:
unpack_blob_payload_size:
	.long	0
	.globl	decoded_size, unpack_blob_decoded_size
decoded_size:
unpack_blob_decoded_size:
	.long	0

	.section .note.GNU-stack, "", @progbits
