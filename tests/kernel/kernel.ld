/* The sample kernel: linked at virtual 0xC1000000, loaded at physical
   16 MiB, entered at the physical address of kernel_entry. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(kernel_entry_physical)

SECTIONS
{
    . = 0xC1000000;
    kernel_image_start = .;
    .text : AT(ADDR(.text) - 0xC0000000) {
        *(.text.head)
        *(.text.entry)
        *(.text .text.*)
    }
    .rodata : AT(ADDR(.rodata) - 0xC0000000) {
        *(.rodata .rodata.*)
    }
    .got : AT(ADDR(.got) - 0xC0000000) { *(.got) *(.got.plt) }
    .data : AT(ADDR(.data) - 0xC0000000) ALIGN(0x1000) {
        *(.data .data.*)
    }
    .bss : AT(ADDR(.bss) - 0xC0000000) ALIGN(0x1000) {
        kernel_bss_start = .;
        *(.bss .bss.*) *(COMMON)
        kernel_bss_end = .;
    }
    .stack (NOLOAD) : AT(ADDR(.stack) - 0xC0000000) ALIGN(16) {
        . += 0x4000;
        kernel_stack_top = .;
    }
    kernel_image_end = .;
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.interp) *(.dynamic) }
}

kernel_entry_physical = kernel_entry - 0xC0000000;
