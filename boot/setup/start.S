/*
 * The real-mode start of the setup program, the BIOS interrupt call with its
 * self-patched INT instruction, and the switch to 32-bit protected mode.
 * C++ routines follow the -mregparm=3 convention: the first three arguments
 * in EAX, EDX and ECX; calls and returns are 32-bit (calll / retl).
 */
	.code16

	.section .text.start, "ax"
	.globl	real_mode_start
real_mode_start:
	movw	%ds, %ax
	movw	%ax, %es
	cld
	/* Run with CS equal to DS from here on, even when the boot loader
	 * entered at DS + 0x20:0 (the far return uses the loader's stack). */
	pushw	%ds
	pushw	$1f
	lretw
1:
	/* The stack top: the current SP when SS already equals DS, else a
	 * value taken from the loaded header. */
	xorl	%edx, %edx
	movw	%ss, %cx
	cmpw	%ax, %cx
	jne	2f
	incl	%edx
2:	movzwl	%sp, %esp
	movl	%esp, %eax
	calll	initial_stack_top
	movw	%ds, %cx
	movw	%cx, %ss
	movl	%eax, %esp
	sti
	calll	setup_start		/* does not return */
3:	hlt
	jmp	3b

	/* Used by start-up before the signature check: in the first sectors. */
	.section .text.early, "ax"
/*
 * bios_interrupt_call(vector AL, input block EDX, output block ECX or 0)
 * Block layout: EDI ESI EBP ESP EBX EDX ECX EAX, GS FS ES DS, EFLAGS.
 */
	.globl	bios_interrupt_call
bios_interrupt_call:
	cmpb	%al, %cs:interrupt_number
	je	1f
	movb	%al, %cs:interrupt_number
	jmp	1f			/* fetch the changed byte afresh */
1:
	pushfl
	pushw	%fs
	pushw	%gs
	pushal

	/* The input image on the stack, then loaded as a whole. */
	subl	$44, %esp
	movl	%edx, %esi
	movzwl	%sp, %edi
	movl	$11, %ecx
	rep movsl
	popal				/* skips the ESP field */
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl

	.byte	0xcd			/* INT imm8 */
interrupt_number:
	.byte	0

	/* The registers as the service left them. */
	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal
	cld
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es

	/* The caller's ECX (output block) lies in the first saved image:
	 * 44 bytes of this image, then EDI ESI EBP ESP EBX EDX of the caller. */
	movl	68(%esp), %edi
	testl	%edi, %edi
	jz	2f
	movzwl	%sp, %esi
	movl	$11, %ecx
	rep movsl
2:
	addl	$44, %esp
	popal
	popw	%gs
	popw	%fs
	popfl
	retl

	.text
/*
 * switch_to_32bit(entry EAX, boot_params linear address EDX)
 * The descriptor tables are loaded and interrupts are off.
 */
	.globl	switch_to_32bit
switch_to_32bit:
	movl	%edx, %esi
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	addl	%ebx, %cs:protected_jump_offset
	jmp	1f			/* fetch the changed jump afresh */
1:
	movl	$0x18, %ecx
	movl	$0x20, %edi
	movl	%cr0, %edx
	orb	$1, %dl
	movl	%edx, %cr0
	.byte	0x66, 0xea		/* far jump, 32-bit offset */
protected_jump_offset:
	.long	flat_segments_and_jump
	.word	0x10

	.code32
/* EAX entry, ESI boot_params, ECX data selector, EDI task selector,
 * EBX linear base of the setup segment. */
	.globl	flat_segments_and_jump
flat_segments_and_jump:
	movw	%cx, %ds
	movw	%cx, %es
	movw	%cx, %fs
	movw	%cx, %gs
	movw	%cx, %ss
	addl	%ebx, %esp
	ltr	%di
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmpl	*%eax

	.section .note.GNU-stack, "", @progbits
