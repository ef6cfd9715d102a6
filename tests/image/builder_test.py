#!/usr/bin/env python3
"""Checks of the image builder: refused kernels, the relocation table, and
every header, PE and build field of built images, read back with pefile and
a link of the protected-mode part of the test's own.

usage: builder_test.py CONF [--sample KERNEL] [--window-decode PROGRAM]
CONF is image/make-image.conf of the build (paths of the builder, loader.o,
setup.elf, the linker script, ld and the link check); KERNEL the project's
sample kernel; PROGRAM runs the loader's decoder on an image in its window."""
import lzma
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest

import pefile

CONF = {}
SAMPLE_KERNEL = None
WINDOW_DECODE = None

KERNEL_ASM = r"""
    .section .text, "ax"
    .globl kernel_entry
kernel_entry:
    call helper                     /* PC32 to another section */
    ret
reloc_text_data: .long data_word    /* R_386_32 against .data */
reloc_text_bss:  .long bss_word + 8 /* R_386_32 against .bss, with an addend */
abs_text:        .long abs_value    /* R_386_32 against an absolute symbol */
    jmp helper                      /* PC32 */
    {extra_text}
    .section .text.helper, "ax"
helper:
    ret
    .data
    .byte 1
reloc_data_unaligned: .long kernel_entry   /* not 4-byte aligned */
data_word: .long 0
reloc_data_text: .long helper
abs_data: .long abs_value
    {extra_data}
    .bss
bss_word: .long 0, 0, 0, 0
    {extra_bss}
"""

KERNEL_LD = r"""
ENTRY(kernel_entry_physical)
SECTIONS {{
  . = {base};
  .text : AT(ADDR(.text) - {offset}) {{ *(.text .text.*) }}
  .data : AT(ADDR(.data) - {offset}) ALIGN(0x1000) {{ *(.data) }}
  .bss : AT(ADDR(.bss) - {offset}) ALIGN(0x1000) {{ *(.bss) }}
  /DISCARD/ : {{ *(.note*) }}
}}
kernel_entry_physical = {entry};
abs_value = 0x12345678;
"""


# A thread-local access: a relocation kind the image cannot honour.
NARROW = """movl %gs:narrow_field@ntpoff, %eax
    .section .tbss, "awT", @nobits
narrow_field: .long 0
    .text"""


def run(*command, cwd=None):
    subprocess.run(command, check=True, cwd=cwd, stdout=subprocess.DEVNULL)


def symbols(elf, sizes=False):
    """name -> address (or size) from nm."""
    out = subprocess.run(["nm", "-S", elf], check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) not in (3, 4):
            continue
        size = int(parts[1], 16) if len(parts) == 4 else 0
        table[parts[-1]] = size if sizes else int(parts[0], 16)
    return table


def sections(elf):
    """name -> (address, size, flags, type) from readelf."""
    out = subprocess.run(["readelf", "-W", "-S", elf], check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        line = line.replace("[ ", "[")
        parts = line.split()
        if len(parts) >= 8 and parts[0].startswith("[") and parts[0] != "[Nr]":
            flags = parts[7] if not parts[7].isdigit() else ""
            table[parts[1]] = (int(parts[3], 16), int(parts[5], 16), flags, parts[2])
    return table


def section_bytes(elf, name, scratch):
    out = os.path.join(scratch, "section.bin")
    run("objcopy", "-O", "binary", "-j", name, elf, out)
    with open(out, "rb") as f:
        return f.read()


def make_kernel(directory, name, *, asm_kind="--32", ld_emulation="elf_i386", base="0xC1000000",
                offset="0xC0000000", entry="kernel_entry - 0xC0000000", emit_relocs=True, relocatable=False,
                extra_text="", extra_data="", extra_bss="", data_blob=None):
    """Assembles and links a small kernel image; returns its path."""
    source = os.path.join(directory, name + ".S")
    script = os.path.join(directory, name + ".ld")
    if data_blob is not None:
        blob = os.path.join(directory, name + ".blob")
        with open(blob, "wb") as f:
            f.write(data_blob)
        extra_data += '\n    .incbin "%s"' % blob
    with open(source, "w") as f:
        f.write(KERNEL_ASM.format(extra_text=extra_text, extra_data=extra_data, extra_bss=extra_bss))
    with open(script, "w") as f:
        f.write(KERNEL_LD.format(base=base, offset=offset, entry=entry))
    obj = os.path.join(directory, name + ".o")
    out = os.path.join(directory, name + ".elf")
    run("as", asm_kind, source, "-o", obj)
    command = ["ld", "-m", ld_emulation, "-z", "noexecstack", "--no-warn-rwx-segments", "-T", script, obj, "-o", out]
    if emit_relocs:
        command.insert(1, "--emit-relocs")
    if relocatable:
        command.insert(1, "-r")
    run(*command)
    return out


def builder_command(kernel, output, version=None):
    command = [CONF["builder"], "--kernel", kernel, "--output", output, "--loader", CONF["loader"],
               "--script", CONF["script"], "--ld", CONF["ld"], "--check", CONF["check"]]
    if CONF.get("setup"):
        command += ["--setup", CONF["setup"]]
    if version is not None:
        command += ["--version", version]
    return command


def build(kernel, output, version=None):
    return subprocess.run(builder_command(kernel, output, version), capture_output=True, text=True)


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def round_up(value, alignment):
    return (value + alignment - 1) & ~(alignment - 1)


def decode_lead(stream):
    """The largest (bytes written - bytes read) while decoding the stream
    with its input handed over one byte at a time."""
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE)
    produced, lead = 0, 0
    for read in range(len(stream)):
        produced += len(decoder.decompress(stream[read:read + 1]))
        lead = max(lead, produced - (read + 1))
        if decoder.eof:
            break
    return lead


def patched(path, name, edit):
    """A copy of the ELF file at `path` whose bytes `edit(data)` changed."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    edit(data)
    out = os.path.join(os.path.dirname(path), name)
    with open(out, "wb") as f:
        f.write(data)
    return out


def section_headers(data):
    """(offset of the header, type, flags, info, file offset, size) per section."""
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
    rows = []
    for i in range(shnum):
        at = shoff + i * shentsize
        _, kind, flags, _, offset, size, _, info = struct.unpack_from("<8I", data, at)
        rows.append((at, kind, flags, info, offset, size))
    return rows


SHT_REL, SHT_RELA, SHF_ALLOC, R_386_32 = 9, 4, 2, 1


def first_code_relocations(data):
    """The section header of the first REL section that applies to a loaded section."""
    headers = section_headers(data)
    for row in headers:
        if row[1] == SHT_REL and headers[row[3]][2] & SHF_ALLOC:
            return row
    raise AssertionError("no relocations of a loaded section")


def as_rela(data):
    at = first_code_relocations(data)[0]
    struct.pack_into("<I", data, at + 4, SHT_RELA)


def absolute_field_past_the_segments(data):
    # The first R_386_32 field moved to the top of the kernel's memory, past
    # every segment's file bytes.
    _, _, _, _, offset, size = first_code_relocations(data)
    for entry in range(offset, offset + size, 8):
        place, info = struct.unpack_from("<II", data, entry)
        if info & 0xFF == R_386_32 and info >> 8:
            struct.pack_into("<I", data, entry, 0xC1F00000)
            return
    raise AssertionError("no R_386_32 relocation")


def first_segment_over_the_second(data):
    # The first loadable segment placed where the second one's file bytes
    # lie, with the entry point moved along: placing it would overwrite the
    # second before the second is placed.
    phoff, = struct.unpack_from("<I", data, 0x1C)
    phnum, = struct.unpack_from("<H", data, 0x2C)
    loads = [phoff + 32 * i for i in range(phnum) if struct.unpack_from("<I", data, phoff + 32 * i)[0] == 1]
    first, second = loads[0], loads[1]
    _, _, vaddr, paddr = struct.unpack_from("<4I", data, first)
    target = 0x1000000 + struct.unpack_from("<I", data, second + 4)[0]
    shift = target - paddr
    struct.pack_into("<II", data, first + 8, vaddr + shift, target)
    entry, = struct.unpack_from("<I", data, 0x18)
    struct.pack_into("<I", data, 0x18, entry + shift)


class image_reader:
    """A built image, its boot_header and build words, read independently
    of the builder, with a link of the protected-mode part of our own."""

    header_format = ("<BHIHHHH2sIHIHHBBHIIIIHBBIIIBBHIIQIIQQIII")
    header_fields = ("setup_sector_count root_readonly protected_size_paras legacy_ramdisk_word video_mode_request "
                     "root_device_number boot_signature entry_jump header_magic protocol_version realmode_hook "
                     "legacy_load_segment version_string_offset loader_type loading_flags setup_move_limit "
                     "protected_entry ramdisk_address ramdisk_length legacy_bootsect_word heap_end_offset "
                     "loader_version_ext loader_type_ext command_line_address ramdisk_address_limit image_alignment "
                     "relocatable_flag alignment_shift_min extended_load_flags command_line_limit platform_kind "
                     "platform_data payload_start payload_size setup_data_list preferred_load_address "
                     "init_memory_size efi_handover_offset image_info_offset").split()

    def __init__(self, path, scratch):
        with open(path, "rb") as f:
            self.data = f.read()
        assert struct.calcsize(self.header_format) == 123
        self.header = dict(zip(self.header_fields, struct.unpack_from(self.header_format, self.data, 0x1f1)))
        self.pe = pefile.PE(data=self.data)
        h = self.header
        self.payload = self.data[0x4000 + h["payload_start"]:0x4000 + h["payload_start"] + h["payload_size"]]
        self.unpacked = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE).decompress(self.payload[:-4])
        # The protected-mode part linked again around the image's payload.
        with open(os.path.join(scratch, "payload.bin"), "wb") as f:
            f.write(self.payload)
        run(CONF["ld"], "-m", "elf_i386", "-pie", "--no-dynamic-linker", "-z", "text", "-z", "noexecstack",
            "--no-warn-rwx-segments", "-nostdlib", "-T", CONF["script"], CONF["loader"], "-b", "binary",
            "payload.bin", "-b", "elf32-i386", "-o", "pm.elf", cwd=scratch)
        self.pm = os.path.join(scratch, "pm.elf")
        self.pm_symbols = symbols(self.pm)
        words = self.pm_symbols["build_words"]
        (self.unpack_memory_size, self.kernel_text_bytes, self.payload_input_length, self.payload_output_length,
         self.relocation_limit) = struct.unpack_from("<5I", self.data, words)


class builder_tests(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.dir = self.scratch.name

    def tearDown(self):
        self.scratch.cleanup()

    def build_image(self, kernel, version=None):
        output = os.path.join(self.dir, "image.efi")
        result = build(kernel, output, version)
        self.assertEqual(result.returncode, 0, result.stderr)
        link_dir = os.path.join(self.dir, "link")
        os.makedirs(link_dir, exist_ok=True)
        return image_reader(output, link_dir)

    def assert_refused(self, kernel, message, version=None):
        """The builder refuses with one line holding `message`, and leaves
        neither the output nor a scratch directory behind."""
        output = os.path.join(self.dir, "refused.efi")
        result = build(kernel, output, version)
        self.assertNotEqual(result.returncode, 0)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn(message, lines[0])
        self.assertFalse(os.path.exists(output))
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".make-image")], [])

    def test_refused_kernels(self):
        with open(os.path.join(self.dir, "text.elf"), "w") as f:
            f.write("not a kernel\n")
        cases = [
            ("not ELF", lambda: os.path.join(self.dir, "text.elf"), "is not an ELF file"),
            ("64-bit", lambda: make_kernel(self.dir, "wide", asm_kind="--64", ld_emulation="elf_x86_64"),
             "is not a 32-bit ELF file (class 2)"),
            ("x32 machine", lambda: make_kernel(self.dir, "x32", asm_kind="--x32", ld_emulation="elf32_x86_64"),
             "machine 62 is not i386"),
            ("relocatable object", lambda: make_kernel(self.dir, "object", relocatable=True),
             "ELF type 1 is not an executable"),
            ("below 16 MiB", lambda: make_kernel(self.dir, "low", base="0xC0100000"),
             "segment at physical 0x100000 lies below 16 MiB"),
            ("virtual/physical mismatch", lambda: make_kernel(self.dir, "skew", offset="0xBF000000"),
             "has virtual address 0xc1000000, not physical + 0xc0000000"),
            ("entry outside", lambda: make_kernel(self.dir, "lost", entry="0x3000000"),
             "entry point 0x3000000 lies outside the kernel's loaded segments"),
            ("no relocations", lambda: make_kernel(self.dir, "bare", emit_relocs=False),
             "carries no relocations (link it with --emit-relocs)"),
            ("thread-local", lambda: make_kernel(self.dir, "narrow", extra_text=NARROW),
             "relocation 17 (R_386_TLS_LE) at "),
            ("relative to a fixed address", lambda: make_kernel(self.dir, "fixed", extra_text="call abs_value"),
             "relocation 2 (R_386_PC32) at "),
            ("too large", lambda: make_kernel(self.dir, "huge", extra_bss=".skip 0x38000000"),
             "kernel too large"),
        ]
        for name, make, message in cases:
            with self.subTest(name):
                self.assert_refused(make(), message)
        with self.subTest("place named"):
            result = build(make_kernel(self.dir, "narrow2", extra_text=NARROW),
                           os.path.join(self.dir, "refused.efi"))
            kernel = os.path.join(self.dir, "narrow2.elf")
            field = int(subprocess.run("readelf -W -r %s | grep R_386_TLS_LE" % kernel, shell=True, check=True,
                                       capture_output=True, text=True).stdout.split()[0], 16)
            self.assertIn("at %#x in .text against narrow_field cannot be honoured" % field, result.stderr)

    def test_refused_files_and_versions(self):
        small = make_kernel(self.dir, "base")
        cases = [
            ("RELA relocations", lambda: patched(small, "rela.elf", as_rela),
             ".rel.text holds RELA relocations, which are not supported"),
            ("big-endian", lambda: patched(small, "msb.elf", lambda d: d.__setitem__(5, 2)),
             "is not a little-endian ELF file (data encoding 2"),
            ("absolute field outside the loaded bytes",
             lambda: patched(small, "stray.elf", absolute_field_past_the_segments),
             "at 0xc1f00000 in .text lies outside the kernel's loaded bytes"),
            ("overlapping placement", lambda: patched(make_kernel(self.dir, "two", extra_data=".fill 0x2000, 1, 7"),
                                                        "overlap.elf", first_segment_over_the_second),
             "before it is placed"),
        ]
        versions = [("version of 128 bytes", "v" * 128, "version text of 128 bytes; at most 127 fit")]
        runs = [(name, make, None, message) for name, make, message in cases]
        runs += [(name, lambda: small, version, message) for name, version, message in versions]
        for name, make, version, message in runs:
            with self.subTest(name):
                self.assert_refused(make(), message, version)
        with self.subTest("version of 127 bytes"):
            image = self.build_image(small, "w" * 127)
            at = image.header["version_string_offset"] + 0x200
            self.assertEqual(image.data[at:at + 128], b"w" * 127 + b"\0")

    def test_relocation_table(self):
        kernel = make_kernel(self.dir, "small")
        image = self.build_image(kernel)
        table_symbols = symbols(kernel)
        expected = sorted(table_symbols[n] for n in
                          ("reloc_text_data", "reloc_text_bss", "reloc_data_unaligned", "reloc_data_text"))
        self.assertEqual(expected[2] % 4, 1, "the test needs an unaligned field")
        unpacked = image.unpacked
        count = len(expected) + 1
        table = list(struct.unpack_from("<%dI" % count, unpacked, len(unpacked) - 4 * count))
        self.assertEqual(table, [0] + expected)
        # The ELF part: no section headers, the segments' bytes as in the kernel.
        elf_length = len(unpacked) - 4 * count
        shoff, = struct.unpack_from("<I", unpacked, 0x20)
        shnum, shstrndx = struct.unpack_from("<HH", unpacked, 0x30)
        self.assertEqual((shoff, shnum, shstrndx), (0, 0, 0))
        with open(kernel, "rb") as f:
            original = f.read()
        phoff, = struct.unpack_from("<I", original, 0x1c)
        phnum, = struct.unpack_from("<H", original, 0x2c)
        end = 0
        for i in range(phnum):
            _, p_offset, _, p_paddr, p_filesz, _, _, _ = struct.unpack_from("<8I", original, phoff + 32 * i)
            self.assertEqual(unpacked[p_offset:p_offset + p_filesz], original[p_offset:p_offset + p_filesz])
            end = max(end, p_offset + p_filesz)
        self.assertEqual(elf_length, end)
        self.assertEqual(unpacked[:16], original[:16])
        self.assertNotIn(b".symtab", unpacked)
        # The relocation limit is the end of the placed bytes: .data's end.
        data = sections(kernel)[".data"]
        self.assertEqual(image.relocation_limit, data[0] + data[1] - 0xC1000000)
        self.assertTrue(all(w - 0xC1000000 + 4 <= image.relocation_limit for w in expected))

    def check_image(self, image, kernel, version):
        h, pe, data = image.header, image.pe, image.data
        sym = image.pm_symbols
        # DOS header, PE signature, COFF header.
        self.assertEqual(data[:2], b"MZ")
        self.assertEqual((u32(data, 0x38), u32(data, 0x3c)), (0x818223cd, 0x40))
        self.assertEqual(data[2:0x38], bytes(0x36))
        self.assertEqual(data[0x40:0x44], b"PE\0\0")
        f = pe.FILE_HEADER
        self.assertEqual((f.Machine, f.NumberOfSections, f.TimeDateStamp, f.PointerToSymbolTable,
                          f.NumberOfSymbols, f.SizeOfOptionalHeader, f.Characteristics),
                         (0x14c, 3, 0, 0, 1, 0x90, 0x306))
        # Section table.
        setup, text, dat = pe.sections
        self.assertEqual([s.Name.rstrip(b"\0") for s in pe.sections], [b".setup", b".text", b".data"])
        for s in pe.sections:
            self.assertEqual(s.VirtualAddress, s.PointerToRawData)
        self.assertEqual((setup.VirtualAddress, setup.Misc_VirtualSize, setup.SizeOfRawData, setup.Characteristics),
                         (0x1000, 0x3000, 0x3000, 0x42000040))
        self.assertEqual((text.VirtualAddress, text.Characteristics), (0x4000, 0x60000020))
        self.assertEqual(text.Misc_VirtualSize, text.SizeOfRawData)
        self.assertEqual(text.VirtualAddress + text.Misc_VirtualSize, dat.VirtualAddress)
        self.assertEqual(dat.VirtualAddress % 0x1000, 0)
        self.assertEqual(dat.Characteristics, 0xc0000040)
        self.assertEqual(dat.PointerToRawData + dat.SizeOfRawData, len(data))
        self.assertEqual(dat.VirtualAddress + dat.Misc_VirtualSize, sym["memory_image_end"])
        self.assertEqual(sym["loader_gdt"], dat.VirtualAddress)
        # Optional header.
        o = pe.OPTIONAL_HEADER
        self.assertEqual((o.Magic, o.MajorLinkerVersion, o.MinorLinkerVersion), (0x10b, 2, 20))
        self.assertEqual((o.SizeOfCode, o.SizeOfInitializedData, o.SizeOfUninitializedData),
                         (text.SizeOfRawData, dat.Misc_VirtualSize, 0))
        self.assertEqual(o.AddressOfEntryPoint, sym["pe_image_entry"])
        self.assertTrue(text.VirtualAddress <= o.AddressOfEntryPoint < dat.VirtualAddress)
        self.assertEqual((o.BaseOfCode, o.BaseOfData, o.ImageBase, o.SectionAlignment, o.FileAlignment),
                         (0x4000, 0, 0, 0x1000, 0x200))
        self.assertEqual((o.MajorOperatingSystemVersion, o.MinorOperatingSystemVersion, o.MajorImageVersion,
                          o.MinorImageVersion, o.MajorSubsystemVersion, o.MinorSubsystemVersion,
                          o.Reserved1), (0, 0, 3, 0, 0, 0, 0))
        self.assertEqual(o.SizeOfImage, sym["memory_image_end"])
        self.assertEqual((o.SizeOfHeaders, o.CheckSum, o.Subsystem, o.DllCharacteristics), (0x1000, 0, 10, 0x100))
        self.assertEqual((o.SizeOfStackReserve, o.SizeOfStackCommit, o.SizeOfHeapReserve, o.SizeOfHeapCommit,
                          o.LoaderFlags, o.NumberOfRvaAndSizes), (0, 0, 0, 0, 0, 6))
        self.assertEqual([(d.VirtualAddress, d.Size) for d in o.DATA_DIRECTORY], [(0, 0)] * 6)
        self.assertEqual(data[0x160:0x1f1], b"\xff" * 145)
        # boot_header: fixed values and relations.
        fixed = dict(setup_sector_count=31, root_readonly=1, legacy_ramdisk_word=0, video_mode_request=0xffff,
                     root_device_number=0, boot_signature=0xaa55, entry_jump=b"\xeb\x6a", header_magic=0x53726448,
                     protocol_version=0x020f, realmode_hook=0, legacy_load_segment=0x1000, loader_type=0,
                     loading_flags=1, setup_move_limit=0x8000, protected_entry=0x100000, ramdisk_address=0,
                     ramdisk_length=0, legacy_bootsect_word=0, heap_end_offset=0x5180, loader_version_ext=0,
                     loader_type_ext=0, command_line_address=0, ramdisk_address_limit=0x7fffffff,
                     image_alignment=0x200000, relocatable_flag=1, alignment_shift_min=13, extended_load_flags=0,
                     command_line_limit=0x7ff, platform_kind=0, platform_data=0, setup_data_list=0,
                     preferred_load_address=0x1000000, efi_handover_offset=0)
        self.assertEqual({k: h[k] for k in fixed}, fixed)
        self.assertEqual(data[0x1fe:0x200], b"\x55\xaa")
        self.assertEqual(0x4000 + 16 * h["protected_size_paras"], len(data))
        self.assertEqual(0x4000 + h["payload_start"], sym["payload"])
        self.assertEqual(0x4000 + h["payload_start"] + h["payload_size"], sym["moved_tail_entry"])
        self.assertEqual(sym["protected_mode_entry"], 0x4000)
        info = 0x4000 + h["image_info_offset"]
        self.assertEqual(info, sym["image_info_record"])
        self.assertEqual(data[info:info + 16], b"KrNo" + struct.pack("<3I", 16, 16, 0x8000000A))
        text_at = h["version_string_offset"] + 0x200
        self.assertEqual(data[text_at:text_at + len(version) + 1], version.encode() + b"\0")
        # Payload, trailer and build words.
        self.assertEqual(image.payload[:13], b"\x5d" + struct.pack("<I", 0x04000000) + b"\xff" * 8)
        self.assertEqual(u32(image.payload, len(image.payload) - 4), image.payload_output_length)
        self.assertEqual(len(image.unpacked), image.payload_output_length)
        self.assertEqual(h["payload_size"], image.payload_input_length)
        self.assertEqual(h["init_memory_size"], image.unpack_memory_size)
        self.assertEqual(sym["build_words"], sym["preserved_ranges"] + symbols(image.pm, sizes=True)["preserved_ranges"])
        kernel_sections = sections(kernel)
        text_end = max(a + s for a, s, fl, _ in kernel_sections.values() if "X" in fl and "A" in fl)
        self.assertEqual(image.kernel_text_bytes, round_up(text_end - 0xC1000000, 0x1000))
        # The rest of the protected-mode part is the link's bytes.
        for name in (".text.entry", ".text", ".rodata", ".data"):
            address, size, _, _ = sections(image.pm)[name]
            linked = section_bytes(image.pm, name, self.dir)
            got = bytearray(data[address:address + size])
            if name == ".rodata":
                at = sym["build_words"] - address
                got[at:at + 20] = bytes(20)
            self.assertEqual(bytes(got), linked, name)
        # The window: kernel memory, no overtaking of the input, loader code
        # above the unpacked image, and the moved copy above output.
        window = h["init_memory_size"]
        memory = o.SizeOfImage - 0x4000
        payload_at = window - memory + h["payload_start"]
        memory_end = max(a + s for a, s, fl, _ in kernel_sections.values() if "A" in fl) - 0xC1000000
        self.assertEqual(window % 0x1000, 0)
        self.assertGreaterEqual(window, memory_end)
        self.assertGreaterEqual(window, memory)
        self.assertGreater(payload_at, decode_lead(image.payload[:-4]))
        self.assertGreaterEqual(payload_at + h["payload_size"], image.payload_output_length)
        heap = 0x1000000 + window - memory + sym["loader_heap"] - 0x4000
        self.assertLessEqual(heap, 0x37ffffff)
        if WINDOW_DECODE:
            result = self.window_decode(image)
            self.assertEqual(result.returncode, 0, result.stderr)
        # Real-mode part: the setup program's bytes, or zero fill.
        rest = bytearray(data[0x26c:0x4000])
        rest[text_at - 0x26c:text_at - 0x26c + 128] = bytes(128)
        if CONF.get("setup"):
            setup_symbols = symbols(CONF["setup"])
            self.assertLessEqual(setup_symbols["setup_data_end"], 0x4000)
            self.assertEqual(u32(data, setup_symbols["setup_data_end"] - 4), 0x5a5aaa55)
            self.assertEqual(h["version_string_offset"] + 0x200, setup_symbols["version_string"])
            for name, (address, size, flags, kind) in sections(CONF["setup"]).items():
                if "A" in flags and kind == "PROGBITS" and size:
                    linked = section_bytes(CONF["setup"], name, self.dir)
                    if address <= text_at < address + size:
                        linked = linked[:text_at - address] + bytes(128) + linked[text_at - address + 128:]
                    self.assertEqual(bytes(rest[address - 0x26c:address - 0x26c + size]), linked, name)
                    rest[address - 0x26c:address - 0x26c + size] = bytes(size)
        self.assertEqual(bytes(rest), bytes(len(rest)))

    def window_decode(self, image, init_memory_size=None):
        """Runs the loader's decoder on the image inside its window."""
        path = os.path.join(self.dir, "window.efi")
        data = bytearray(image.data)
        if init_memory_size is not None:
            struct.pack_into("<I", data, 0x260, init_memory_size)
        with open(path, "wb") as f:
            f.write(data)
        with open(os.path.join(self.dir, "unpacked.bin"), "wb") as f:
            f.write(image.unpacked)
        return subprocess.run([WINDOW_DECODE, path, os.path.join(self.dir, "unpacked.bin")],
                              capture_output=True, text=True)

    def test_headers_of_a_small_kernel(self):
        kernel = make_kernel(self.dir, "small")
        self.check_image(self.build_image(kernel, "test kernel 1.0"), kernel, "test kernel 1.0")

    def test_incompressible_kernel(self):
        # Zeros first, then random bytes: the decoder's lead peaks where the
        # random bytes begin, above unpacked - compressed length, since the
        # random tail comes out longer than it went in.
        blob = bytes(0x30000) + random.Random(7).randbytes(0x40000)
        kernel = make_kernel(self.dir, "noisy", data_blob=blob)
        image = self.build_image(kernel, "noisy")
        self.check_image(image, kernel, "noisy")
        lead = decode_lead(image.payload[:-4])
        self.assertGreater(lead, len(image.unpacked) - (len(image.payload) - 4))
        if WINDOW_DECODE:
            # A window that puts the payload 4 KiB short of the lead: the
            # decoder overtakes its input and the result is wrong.
            memory = image.pe.OPTIONAL_HEADER.SizeOfImage - 0x4000
            short = memory - image.header["payload_start"] + lead - 0x1000
            self.assertNotEqual(self.window_decode(image, short).returncode, 0)

    def test_sample_kernel(self):
        if not SAMPLE_KERNEL:
            self.skipTest("no sample kernel in this build")
        image = self.build_image(SAMPLE_KERNEL, "sample kernel")
        self.check_image(image, SAMPLE_KERNEL, "sample kernel")


if __name__ == "__main__":
    with open(sys.argv[1]) as conf:
        for line in conf:
            key, _, value = line.rstrip("\n").partition("=")
            CONF[key] = value
    options = dict(zip(sys.argv[2::2], sys.argv[3::2]))
    SAMPLE_KERNEL = options.get("--sample")
    WINDOW_DECODE = options.get("--window-decode")
    unittest.main(argv=sys.argv[:1], verbosity=2)
