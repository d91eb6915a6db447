# Writes a RAR 4 archive by its published block layout (marker, archive header, one stored
# file block, end-of-archive block) into the path given; CRCs are computed as RAR does.
import sys
import zlib

data = bytes((i * 7 + 3) % 251 for i in range(3000))
name = b"notes.txt"


def block(btype, flags, body, add=b""):
    size = 7 + len(body)
    head = bytes([btype]) + flags.to_bytes(2, "little") + size.to_bytes(2, "little") + body
    crc = zlib.crc32(head) & 0xFFFF
    return crc.to_bytes(2, "little") + head + add


marker = b"Rar!\x1a\x07\x00"
archive = block(0x73, 0, b"\0" * 6)
file_body = (len(data).to_bytes(4, "little") + len(data).to_bytes(4, "little") + bytes([2]) +
             (zlib.crc32(data) & 0xFFFFFFFF).to_bytes(4, "little") + (0x4A21_0000).to_bytes(4, "little") +
             bytes([20, 0x30]) + len(name).to_bytes(2, "little") + (0x20).to_bytes(4, "little") + name)
file_block = block(0x74, 0x8000, file_body, data)
end = bytes.fromhex("C43D7B00400700")
open(sys.argv[1], "wb").write(marker + archive + file_block + end)
