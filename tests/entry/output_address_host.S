/*
 * The entry's output-address rule as a C-callable routine, so host tests
 * run the very instructions the entry runs:
 *
 *   u32 choose_output_address_host(u32 load, u32 alignment,
 *                                  u32 init_memory_size, u32 memory_size,
 *                                  u32* copy_start);
 *
 * Returns output and stores the start of the moved copy, or returns 0 when
 * the entry would refuse the load address (output is never 0 otherwise).
 */
#include "boot/entry/output_address.inc"

    .section .note.GNU-stack, "", @progbits
    .text
    .globl choose_output_address_host
    .type choose_output_address_host, @function
choose_output_address_host:
    pushl %ebp
    pushl %edi
    movl 12(%esp), %eax
    movl 16(%esp), %ecx
    movl 20(%esp), %edx
    choose_output_address 24(%esp), .Lrefused
    movl 28(%esp), %ecx
    movl %edi, (%ecx)
    movl %ebp, %eax
    popl %edi
    popl %ebp
    ret
.Lrefused:
    xorl %eax, %eax
    popl %edi
    popl %ebp
    ret
    .size choose_output_address_host, . - choose_output_address_host
