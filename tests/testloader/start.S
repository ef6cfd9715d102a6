// Multiboot header, start-up and the jump into the boot image.
    .section .multiboot, "a"
    .balign 4
    .long 0x1badb002                  // magic
    .long 0x00000003                  // modules page aligned, memory information
    .long -(0x1badb002 + 0x00000003)

    .text
    .globl loader_start
loader_start:
    cli
    cld
    movl $loader_stack_top, %esp
    pushl %ebx                        // multiboot information
    pushl %eax                        // multiboot magic
    call loader_main
1:  hlt
    jmp 1b

// enter_image(entry, block, direct_output): loads the table with flat code at
// 0x10 and flat data at 0x18 and jumps to entry with ESI = block and
// interrupts off. A boot image's 32-bit entry gets stray values in EBX, EBP
// and EDI and the direction flag set, all of which it must put right; a
// kernel entered directly (direct_output non-zero) gets the hand-off
// registers of the boot image instead.
    .globl enter_image
enter_image:
    cli
    movl 4(%esp), %eax
    movl 8(%esp), %esi
    movl 12(%esp), %edx
    lgdt loader_gdt_pointer
    movl $0x18, %ecx
    movl %ecx, %ds
    movl %ecx, %es
    movl %ecx, %fs
    movl %ecx, %gs
    movl %ecx, %ss
    ljmp $0x10, $2f
2:  testl %edx, %edx
    jz 3f
    xorl %ebx, %ebx
    movl %edx, %ebp
    cld
    jmp *%eax
3:  movl $0xdeadbeef, %ebx
    movl $0x0badcafe, %ebp
    movl $0x5a5a5a5a, %edi
    std
    jmp *%eax

    .data
    .balign 8
loader_gdt:
    .quad 0
    .quad 0
    .quad 0x00cf9a000000ffff          // 0x10: flat 32-bit code
    .quad 0x00cf92000000ffff          // 0x18: flat data
loader_gdt_pointer:
    .word loader_gdt_pointer - loader_gdt - 1
    .long loader_gdt

    .bss
    .balign 16
    .space 0x4000
loader_stack_top:

    .section .note.GNU-stack, "", @progbits
