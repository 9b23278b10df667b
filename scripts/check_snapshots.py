#!/usr/bin/env python3
"""Checks the main job's snapshots: each named PNG file exists and is a whole, valid PNG
(signature, chunk CRCs, image data that inflates to the size its header gives), and the game
frame after the key press differs from the one before.

    check_snapshots.py FOLDER
"""
import os
import struct
import sys
import zlib

NAMES = ["1-loading.png", "2-game.png", "3-game-later.png", "4-after-key.png"]
SIGNATURE = b"\x89PNG\r\n\x1a\n"
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def decode(path):
    """The PNG's width, height and raw (filtered) image bytes; raises ValueError when bad."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(SIGNATURE):
        raise ValueError("not a PNG signature")
    pos = len(SIGNATURE)
    header = None
    idat = []
    ended = False
    while pos < len(data):
        if pos + 8 > len(data):
            raise ValueError("cut short in a chunk header")
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if len(body) != length or pos + 12 + length > len(data):
            raise ValueError("cut short in chunk %r" % kind)
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(kind + body) & 0xffffffff != crc:
            raise ValueError("bad CRC in chunk %r" % kind)
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            ended = True
            break
        pos += 12 + length
    if header is None or not idat or not ended:
        raise ValueError("missing IHDR, IDAT or IEND")
    width, height, depth, colour, _c, _f, interlace = header
    if width == 0 or height == 0 or colour not in CHANNELS or interlace != 0:
        raise ValueError("unexpected header %r" % (header,))
    raw = zlib.decompress(b"".join(idat))
    row = (width * CHANNELS[colour] * depth + 7) // 8 + 1
    if len(raw) != row * height:
        raise ValueError("image data of %d bytes, %d expected" % (len(raw), row * height))
    return width, height, raw


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder = argv[1]
    images = {}
    for name in NAMES:
        path = os.path.join(folder, name)
        try:
            images[name] = decode(path)
        except (OSError, ValueError, zlib.error) as e:
            print("error: snapshot %s: %s" % (path, e), file=sys.stderr)
            return 1
        print("  %s: %dx%d PNG" % (name, images[name][0], images[name][1]))
    if images["2-game.png"] == images["4-after-key.png"]:
        print("error: the frame after the key press is the same as before it", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
