/*
 * The 32-bit entry of the boot protocol: protected_mode_entry moves the
 * protected-mode part to the top of the unpacking window, and
 * moved_tail_entry, in the moved copy, clears the zero-initialised area,
 * runs loader_main and jumps into the kernel proper.
 *
 * Symbols the image's linker script must define (ordinary section-relative
 * symbols; only differences between them and labels of this file are used,
 * so every one is a link-time constant and no run-time relocation remains):
 *   pm_file_end       end of the part's bytes in the file (the .data file
 *                     part, padded); file size = pm_file_end - 0x4000
 *   memory_image_end  end of the part's memory image (end of the
 *                     zero-initialised area, 4 KiB aligned)
 *   bss_start         start of the zero-initialised area (loader_stack first)
 *   bss_end           end of its last variable
 * and place .text.entry first (protected_mode_entry is the part's first
 * byte), .text.moved_tail_entry, .data.loader_gdt and .bss.loader_stack
 * as their sections say.
 *
 * State on entry: 32-bit protected mode, paging off, flat CS and DS,
 * ESI = boot_params, the part loaded whole at L and started at L.
 */
#include "boot/entry/output_address.inc"

    .set boot_params_stack, 0x1e8      /* just above entry_stack_word */
    .set boot_params_image_alignment, 0x230
    .set boot_params_init_memory_size, 0x260
    .set loader_data_selector, 0x18
    .set loader_stack_size, 4096

    .section .note.GNU-stack, "", @progbits

    .section .text.entry, "ax"
    .code32
    .globl protected_mode_entry
    .hidden protected_mode_entry
    .type protected_mode_entry, @function
protected_mode_entry:
    cld
    cli
    leal boot_params_stack(%esi), %esp
    call 1f
1:  popl %ebx
    subl $(1b - protected_mode_entry), %ebx         /* EBX = L */

    leal (loader_gdt - protected_mode_entry)(%ebx), %eax
    movl %eax, 2(%eax)
    lgdt (%eax)
    movl $loader_data_selector, %eax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    movw %ax, %ss

    movl %ebx, %eax
    movl boot_params_image_alignment(%esi), %ecx
    movl boot_params_init_memory_size(%esi), %edx
    choose_output_address $(memory_image_end-protected_mode_entry), refuse_load_address
    /* EBP = output (kept to the hand-off), EDI = start of the moved copy */

    leal (loader_stack - protected_mode_entry + loader_stack_size)(%edi), %esp
    pushl $0
    popfl
    pushl %esi

    movl %edi, %edx
    movl $(pm_file_end - protected_mode_entry), %ecx
    leal -4(%ebx,%ecx), %esi
    leal -4(%edi,%ecx), %edi
    shrl $2, %ecx
    std
    rep movsl
    cld

    popl %esi
    leal (loader_gdt - protected_mode_entry)(%edx), %eax
    movl %eax, 2(%eax)
    lgdt (%eax)
    leal (moved_tail_entry - protected_mode_entry)(%edx), %eax
    jmp *%eax

/*
 * The window would pass 4 GiB, or the copy would land below the loaded
 * part. Nothing can be printed this early: stop here for good.
 */
refuse_load_address:
    cli
2:  hlt
    jmp 2b
    .size protected_mode_entry, . - protected_mode_entry

    .section .text.moved_tail_entry, "ax"
    .globl moved_tail_entry
    .hidden moved_tail_entry
    .type moved_tail_entry, @function
moved_tail_entry:
    /* ESI = boot_params, EBP = output, ESP = top of loader_stack */
    call 1f
1:  popl %ebx
    leal (bss_start - 1b)(%ebx), %edi
    leal (bss_end - 1b)(%ebx), %ecx
    subl %edi, %ecx
    addl $3, %ecx
    shrl $2, %ecx
    xorl %eax, %eax
    rep stosl

    subl $8, %esp                    /* 16-byte aligned stack at the call */
    pushl %ebp
    pushl %esi
    call loader_main
    xorl %ebx, %ebx
    jmp *%eax
    .size moved_tail_entry, . - moved_tail_entry

/*
 * The loader's descriptor table. Slot 0 doubles as the pointer LGDT reads:
 * limit, then the table's own address, written at run time.
 */
    .section .data.loader_gdt, "aw"
    .balign 16
    .globl loader_gdt
    .hidden loader_gdt
    .type loader_gdt, @object
loader_gdt:
    .word 0x1f                       /* 0x00: limit of the 4 slots */
    .long 0                          /*       base, filled at run time */
    .word 0
    .quad 0                          /* 0x08: null descriptor */
    .quad 0x00cf9a000000ffff         /* 0x10: flat 32-bit code, ring 0 */
    .quad 0x00cf92000000ffff         /* 0x18: flat 32-bit data, ring 0 */
    .size loader_gdt, . - loader_gdt

    .section .bss.loader_stack, "aw", @nobits
    .balign 16
    .globl loader_stack
    .hidden loader_stack
    .type loader_stack, @object
loader_stack:
    .skip loader_stack_size
    .size loader_stack, . - loader_stack
