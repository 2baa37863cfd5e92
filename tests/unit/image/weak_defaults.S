/* Weak defaults of the two kinds the image's link check refuses: a hidden
   routine that the image calls, which the link turns into a local symbol (only
   the input shows it weak), and a visible word, which stays weak in the image's
   symbol table. The image's link drops what nothing reaches, so the user is
   named in the constructor list, which the link keeps. */
	.text
	.type	default_routine_user, @function
default_routine_user:
	movq	default_word(%rip), %rax
	jmp	default_routine
	.size	default_routine_user, . - default_routine_user

	.weak	default_routine
	.hidden	default_routine
	.type	default_routine, @function
default_routine:
	ret
	.size	default_routine, . - default_routine

	.data
	.weak	default_word
	.type	default_word, @object
default_word:
	.quad	0
	.size	default_word, 8
	.section .init_array, "aw"
	.quad	default_routine_user

	.section .note.GNU-stack, "", @progbits
