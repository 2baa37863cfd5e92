/* A routine chosen at load time (an indirect function): its pointer needs a
   relocation the image cannot apply to itself. The pointer sits in the
   constructor list, which the link keeps whatever refers to it. */
	.text
	.type	pick_routine, @function
pick_routine:
	leaq	routine(%rip), %rax
	ret
routine:
	ret
	.globl	dispatched
	.type	dispatched, @gnu_indirect_function
	.set	dispatched, pick_routine
	.section .init_array, "aw"
	.quad	dispatched
	.section .note.GNU-stack, "", @progbits
