/*
 * The real-mode setup program, linked at its offsets in the setup segment
 * (which equal its offsets in the image file). Bytes below 0x26c are the
 * image builder's (headers, boot_header); the program's initialised part
 * must end below 0x4000, the end of the 32 sectors a boot loader loads.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(real_mode_start)

SECTIONS
{
	. = 0x26c;
	.text : {
		KEEP(*(.text.start))
		/* What start-up uses before the signature check. */
		*(.text.early)
		*(.rodata.early)
		setup_early_end = .;
		*(.text .text.*)
	}
	.rodata : {
		*(.rodata .rodata.*)
	}
	.data : {
		*(.data .data.*)
		. = ALIGN(4);
		KEEP(*(.setup_signature))
		setup_data_end = .;
	}

	/* The zero-initialised area, cleared at start-up; the heap follows. */
	.bss ALIGN(16) (NOLOAD) : {
		setup_zero_start = .;
		*(.bss .bss.* COMMON)
		. = ALIGN(16);
		setup_heap_base = .;
	}

	/* Constructors would never run: there must be none. */
	.constructors (NOLOAD) : {
		*(.init_array .init_array.* .ctors .ctors.* .preinit_array .fini_array .fini_array.* .dtors .dtors.*)
	}

	.comment 0 : { *(.comment) }
	.debug_aranges 0 : { *(.debug_aranges) }
	.debug_info 0 : { *(.debug_info) }
	.debug_abbrev 0 : { *(.debug_abbrev) }
	.debug_line 0 : { *(.debug_line) }
	.debug_frame 0 : { *(.debug_frame) }
	.debug_str 0 : { *(.debug_str) }
	.debug_line_str 0 : { *(.debug_line_str) }
	.debug_loc 0 : { *(.debug_loc) }
	.debug_loclists 0 : { *(.debug_loclists) }
	.debug_ranges 0 : { *(.debug_ranges) }
	.debug_rnglists 0 : { *(.debug_rnglists) }
	.debug_macro 0 : { *(.debug_macro) }
	/DISCARD/ : {
		*(.note .note.*)
		*(.eh_frame .eh_frame_hdr)
		*(.interp .dynamic .dynsym .dynstr .hash .gnu.hash)
		*(.got .got.plt .plt .iplt .igot.plt .rel.* .rela.*)
	}
}

ASSERT(real_mode_start == 0x26c, "the start code must be the first byte after boot_header (0x26c)")
ASSERT(setup_early_end <= 0xa00, "start-up before the signature check must lie in the first four setup sectors")
ASSERT(setup_data_end <= 0x4000, "the setup program's initialised part does not fit below 0x4000 (32 sectors)")
ASSERT(setup_signature == setup_data_end - 4, "setup_signature must be the last word of the initialised data")
ASSERT(SIZEOF(.constructors) == 0, "static constructors are not run by the setup program")
ASSERT(setup_heap_base + 0x400 <= 0x10000, "no room for the start-up stack above the zero-initialised area")
