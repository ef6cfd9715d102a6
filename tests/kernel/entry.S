// Entry of the sample kernel. It runs with paging off at its physical load
// address while its code is linked high, so everything here is relative to
// the instruction pointer. The registers and flags exactly as the boot image
// handed them over are saved into a frame for kernel_main to report; of the
// general registers only ECX is lost.
    // A short head in front of the entry, so the entry offset is not 0.
    .section .text.head, "ax"
    .ascii "sample kernel for the boot image tests"
    .balign 64, 0xcc

    .section .text.entry, "ax"
    .globl kernel_entry
    .type kernel_entry, @function
kernel_entry:
    movl %esp, %ecx                         // the stack pointer we were given
    call 1f                                 // (one word below it is written)
1:  xchgl %eax, (%esp)                      // that word now keeps EAX
    leal (kernel_stack_top - 1b)(%eax), %esp
    pushfl                                  // untouched by the steps above
    pushl -4(%ecx)                          // EAX as given
    pushl %edx
    pushl %ecx
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    subl $(1b - kernel_entry), %eax
    pushl %eax                              // run-time address of kernel_entry
    movl %cr0, %ecx
    pushl %ecx
    xorl %ecx, %ecx
    movw %cs, %cx
    pushl %ecx
    movw %ds, %cx
    pushl %ecx
    movw %es, %cx
    pushl %ecx
    movw %fs, %cx
    pushl %ecx
    movw %gs, %cx
    pushl %ecx
    movw %ss, %cx
    pushl %ecx
    subl $8, %esp
    sgdt 2(%esp)                            // the descriptor table we were given
    movl %esp, %eax
    cld
    pushl %eax
    call kernel_main
2:  cli
    hlt
    jmp 2b
    .size kernel_entry, . - kernel_entry
    .section .note.GNU-stack, "", @progbits
