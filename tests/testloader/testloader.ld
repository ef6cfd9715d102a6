/* The test boot loader, started by QEMU's multiboot loader. It lives at
   128 MiB, clear of every load address and output window the tests use. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_start)

SECTIONS
{
    . = 0x8000000;
    loader_image_start = .;
    .text : { *(.multiboot) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss : { *(.bss .bss.*) *(COMMON) }
    loader_image_end = .;
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
