#!/usr/bin/env python3
"""Seeds for the load-options fuzzer: a settings byte, then load options as
firmware passes them (UTF-16 text, or a whole boot entry). Usage:
make_option_seeds.py DIRECTORY"""
import os
import struct
import sys


def utf16(text):
    return text.encode("utf-16-le")


def node(kind, subtype, data=b""):
    return struct.pack("<BBH", kind, subtype, 4 + len(data)) + data


def boot_entry(attributes, optional, nodes=None):
    if nodes is None:
        nodes = [node(4, 4, utf16("\\EFI\\kirno.efi\0")), node(0x7F, 0xFF)]
    path = b"".join(nodes)
    return struct.pack("<IH", attributes, len(path)) + utf16("Kirno\0") + path + optional


SEEDS = {
    "plain": (1, utf16("root=/dev/sda ro quiet\0")),
    "options": (1, utf16("efi=debug,nochunk \"quiet\" mem_encrypt=on noinitrd video=efifb:mode=2 -- x")),
    "quoted-long": (2, utf16("a \"" + "q " * 1100 + "\" b")),
    "long": (0, utf16("x" * 2046 + " yz")),
    "surrogates": (3, utf16("a\U0001F600b") + b"\x00\xd8" + utf16(" \u20ac\u00e9") + b"\x3d\xd8"),
    "line-feed": (1, utf16("a b\nc")),
    "odd": (1, utf16("quiet") + b"Z"),
    "entry": (1, boot_entry(1, utf16("quiet initrd=\\x.img"))),
    "entry-empty": (1, boot_entry(1, b"")),
    "entry-instances": (2, boot_entry(0x1F09, utf16("efi=debug"), [
        node(4, 4, utf16("a\0")), node(0x7F, 0x01), node(4, 4, b"b"), node(0xFF, 0xFF)])),
    "entry-refused": (5, boot_entry(2, utf16("quiet x"))),
    "null": (8, utf16("quiet")),
    "no-pool": (0x20, utf16("quiet")),
    "initrd-files": (0x81, utf16("initrd=a initrd=//dir/b\tc initrd=\\x\ny initrd=")),
    "initrd-volume": (1, utf16("initrd=HD(1)/\\boot/b initrd=HD(2) initrd=HD(3)/" + "n" * 300)),
    "initrd-long": (0, utf16("xinitrd=" + "m" * 300 + "initrd=q") + b"\0\0" + utf16("initrd=r")),
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, (settings, options) in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([settings]) + options)


if __name__ == "__main__":
    main()
