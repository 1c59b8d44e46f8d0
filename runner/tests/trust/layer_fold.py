#!/usr/bin/env python3
"""Digest of a Codex project layer folder, written from the fold's description alone.

Each entry, in byte order of names within its folder, depth first, contributes: its path
relative to the layer folder (UTF-8, invalid bytes replaced, "/" between names), 0x00, its kind
word, 0x00, its body (nested entries; or the length as 8 little-endian bytes and the content;
or the link target), and a closing 0x00.
"""
import hashlib
import os
import stat
import struct
import sys


def text(raw: bytes) -> bytes:
    return raw.decode("utf-8", "replace").encode("utf-8")


def fold(layer: bytes, folder: bytes, out) -> None:
    for name in sorted(os.listdir(folder)):
        entry = os.path.join(folder, name)
        info = os.lstat(entry)
        out.update(text(os.path.relpath(entry, layer)) + b"\0")
        if stat.S_ISDIR(info.st_mode):
            out.update(b"folder\0")
            fold(layer, entry, out)
        elif stat.S_ISREG(info.st_mode):
            with open(entry, "rb") as f:
                body = f.read()
            out.update(b"file\0" + struct.pack("<Q", len(body)) + body)
        elif stat.S_ISLNK(info.st_mode):
            out.update(b"link\0" + text(os.readlink(entry)))
        else:
            sys.exit("not plain: " + os.fsdecode(entry))
        out.update(b"\0")


def main() -> None:
    layer = os.fsencode(sys.argv[1])
    out = hashlib.sha256()
    fold(layer, layer, out)
    print(out.hexdigest())


main()
