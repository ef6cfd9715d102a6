/*
 * The protected-mode part of the image, linked once per kernel around its
 * payload. Link addresses equal file offsets; the part starts at 0x4000.
 *
 *   .text.entry   protected_mode_entry, the part's first byte
 *   .payload      the payload (payload.bin, linked with -b binary)
 *   .text         the loader code, moved_tail_entry first, right after the
 *                 payload (its section must not ask for an alignment)
 *   .rodata       preserved_ranges, build_words, image_info_record, the
 *                 rest of the read-only data, the GOT
 *   .data         on a page (the PE section alignment): loader_gdt first;
 *                 padded to 512 bytes, the end of the part in the file
 *   .bss          not in the file: loader_stack first, the zero-initialised
 *                 data; the memory image ends on a page
 *
 * Code reaches everything relative to its own position: the symbols below
 * are ordinary section-relative ones, used in differences only.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(protected_mode_entry)

SECTIONS
{
    . = 0x4000;
    .text.entry : { KEEP(*(.text.entry)) }
    .payload : {
        payload = .;
        KEEP(*payload.bin(.data))
        payload_end = .;
    }
    /* At payload_end itself: an output section of its own would round up. */
    .text payload_end : {
        KEEP(*(.text.moved_tail_entry))
        *(.text .text.*)
    }
    .rodata ALIGN(32) : {
        KEEP(*(.rodata.preserved_ranges))
        KEEP(*(.rodata.build_words))
        KEEP(*(.rodata.image_info))
        *(.rodata .rodata.*)
        *(.got) *(.igot) *(.got.plt) *(.igot.plt)
    }
    .data ALIGN(0x1000) : {
        KEEP(*(.data.loader_gdt))
        *(.data .data.*)
        . = ALIGN(0x200);
        pm_file_end = .;
    }
    .bss (NOLOAD) : {
        bss_start = .;
        KEEP(*(.bss.loader_stack))
        *(.bss .bss.* COMMON)
        bss_end = .;
        . = ALIGN(0x1000);
        memory_image_end = .;
    }
    /DISCARD/ : {
        *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.interp)
        *(.note .note.*) *(.comment) *(.eh_frame*)
    }
}
