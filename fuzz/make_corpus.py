#!/usr/bin/env python3
"""Writes the seed corpus of the Lua boundary fuzz target.

Each seed is a call sequence in the byte layout that Decode() in
lua_boundary.cpp reads; the helpers below mirror it. Run from anywhere:
    python3 fuzz/make_corpus.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "lua_boundary")

# Argument kinds, in the order of the Kind enumeration.
(NATURAL, NATURAL_DELTA, NIL, FALSE, TRUE, SPECIAL, INT8, INT16, INT32, RAW_DOUBLE, INT64,
 NUMERIC_STRING, OTHER_STRING, TABLE, C_FUNCTION, LUA_FUNCTION, THREAD, FULL, LIGHT, NULL_LIGHT,
 REUSE, MODULE_TABLE) = range(22)

SET_PUBLIC, SET_MAP, LINE_EXT = range(3)


def special(index):
    return bytes([SPECIAL, index])


def num8(v):
    return bytes([INT8, v & 0xFF])


def num16(v):
    return bytes([INT16]) + struct.pack("<h", v)


def num32(v):
    return bytes([INT32]) + struct.pack("<i", v)


def double(v):
    return bytes([RAW_DOUBLE]) + struct.pack("<d", v)


def full(size_mode=0, fill=0, seed=0):
    """size_mode % 8: 0 exact, 1 one byte short, 2 one pixel short, 3 exact + (mode >> 3),
    4 empty, 5 4 * (mode >> 3), 6 half, 7 one pixel more."""
    return bytes([FULL, size_mode, fill, seed])


def light(misalign=0, fill=0, seed=0):
    return bytes([LIGHT, misalign, fill, seed])


def simple(kind):
    return bytes([kind])


def natural():
    return simple(NATURAL)


class Seq:
    def __init__(self, width, height, threads_byte=0):
        self.width, self.height, self.threads = width, height, threads_byte
        self.calls = []

    def call(self, fn, *args, count=None):
        """count None: the natural count (3, or 17 for LineExt), then `args` are the
        first arguments and the rest are natural."""
        self.calls.append((fn, list(args), count))
        return self

    def encode(self):
        assert 0 <= self.width <= 24 and 0 <= self.height <= 24 and 1 <= len(self.calls) <= 8
        out = bytearray([self.threads, (self.width - 8) % 25, (self.height - 6) % 25,
                         (len(self.calls) - 3) % 8])
        for c, (fn, args, count) in enumerate(self.calls):
            out.append((fn - c) % 3)
            if count is None:
                natural_count = 17 if fn == LINE_EXT else 3
                args = args + [natural()] * (natural_count - len(args))
                out.append(0)
            else:
                assert 0 <= count <= 20
                args = args + [natural()] * (count - len(args))
                out.append(160 + (count - 160 % 21) % 21)
            for a in args[: (count if count is not None else len(args))]:
                out += a
        return bytes(out)


def line_ext_args(**kw):
    """Arguments 1 to 17 of LineExt as a list, natural unless given."""
    names = ["pixels", "width", "height", "lineLength", "levelHigh", "levelLow",
             "directionThreshold", "strengthGamma", "lineCut", "solidColor", "imageColorMix",
             "backgroundTransparency", "lineColor", "backgroundColor", "mergeMode",
             "outputGamma", "directionMask"]
    return [kw.get(n, natural()) for n in names]


def seeds():
    s = {}
    # A plain drawing with a map, strokes on white (fill 2) darker than the reference.
    s["drawing_with_map"] = Seq(16, 12).call(SET_PUBLIC, full(0, 5)).call(
        SET_MAP, full(0, 6, 3)).call(LINE_EXT, full(0, 2, 7)).encode()
    # Every direction, a negative mask, solid colour, screen merge off.
    s["all_directions_solid"] = Seq(20, 20, 1).call(SET_PUBLIC, full(0, 2, 1)).call(
        LINE_EXT, *line_ext_args(pixels=full(0, 3, 2), directionMask=num8(-1),
                                 solidColor=simple(TRUE), mergeMode=num8(0),
                                 lineLength=num8(9))).encode()
    # Light userdata, unaligned, with transparent pixels (fill mode bit 3).
    s["light_unaligned"] = Seq(13, 7).call(SET_PUBLIC, light(1, 8 | 1, 4)).call(
        SET_MAP, light(3, 8 | 0, 5)).call(LINE_EXT, light(2, 8 | 7, 6)).encode()
    # Refusals: a block one byte short, one pixel short, a null light userdata,
    # a table for the pixels, negative and huge sizes.
    s["refusals"] = Seq(9, 9).call(SET_PUBLIC, full(1)).call(SET_PUBLIC, full(2)).call(
        SET_PUBLIC, simple(NULL_LIGHT)).call(SET_PUBLIC, simple(TABLE) + b"\x01").call(
        SET_MAP, natural(), num8(-3)).call(SET_PUBLIC, full(0), special(45), special(56)).call(
        LINE_EXT, full(0)).call(SET_PUBLIC, natural(), special(2), natural()).encode()
    # Numbers beyond every edge as drawing parameters.
    s["edge_parameters"] = Seq(11, 10).call(SET_PUBLIC, full(0, 0)).call(
        LINE_EXT, *line_ext_args(pixels=full(0, 2), lineLength=special(48),
                                 levelHigh=special(51), levelLow=special(2),
                                 directionThreshold=special(44), strengthGamma=special(2),
                                 lineCut=special(50), imageColorMix=special(5),
                                 backgroundTransparency=special(6), lineColor=special(58),
                                 backgroundColor=special(53), mergeMode=special(7),
                                 outputGamma=special(1), directionMask=special(70))).encode()
    # Negative strength gamma and a tiny output gamma: both curves built.
    s["curves"] = Seq(15, 9).call(SET_PUBLIC, full(0, 6)).call(
        LINE_EXT, *line_ext_args(pixels=full(0, 2), strengthGamma=num16(-250),
                                 outputGamma=double(0.5), lineCut=num16(300),
                                 levelHigh=num8(40), levelLow=num16(200))).encode()
    # Sizes as strings, numeric and not.
    s["string_sizes"] = Seq(8, 8).call(SET_PUBLIC, full(0), bytes([NUMERIC_STRING, 200]),
                                       bytes([NUMERIC_STRING, 200 + 32])).call(
        LINE_EXT, full(0), bytes([OTHER_STRING, 9]), bytes([OTHER_STRING, 10])).call(
        SET_MAP, full(0), bytes([OTHER_STRING, 20]), natural()).encode()
    # Calls with no arguments, fewer arguments and more arguments than read.
    s["argument_counts"] = Seq(6, 5).call(SET_PUBLIC, count=0).call(
        SET_PUBLIC, count=3).call(LINE_EXT, full(0), count=3).call(
        SET_PUBLIC, count=1).call(SET_MAP, count=20).call(LINE_EXT, count=20).encode()
    # The same block as reference and image, then drawn over again; the
    # reference and the map smaller than the image.
    s["reuse_and_small_records"] = Seq(10, 10).call(SET_PUBLIC, full(0, 0)).call(
        LINE_EXT, bytes([REUSE, 0])).call(SET_PUBLIC, full(0, 1), num8(4), num8(4)).call(
        LINE_EXT, bytes([REUSE, 0])).call(SET_PUBLIC, full(0, 2)).call(
        SET_MAP, full(0, 6), num8(3), num8(3)).call(LINE_EXT, full(0, 7)).encode()
    # Width 0 with a huge height, and a height 0 record that blocks the setter.
    s["empty_images"] = Seq(0, 0).call(SET_PUBLIC, full(4), natural(), special(45)).call(
        LINE_EXT, simple(NIL), num8(0), special(45)).call(
        SET_PUBLIC, full(4), num8(5), num8(0)).call(SET_PUBLIC, full(0)).call(
        LINE_EXT, full(0), num8(0), num8(7)).encode()
    # Every other Lua type as an argument.
    s["other_types"] = Seq(7, 7).call(SET_PUBLIC, simple(C_FUNCTION), simple(TABLE) + b"\x00",
                                      simple(THREAD)).call(
        SET_PUBLIC, full(0), natural(), natural(), simple(LUA_FUNCTION), count=4).call(
        LINE_EXT, *line_ext_args(pixels=full(0, 2), lineLength=simple(MODULE_TABLE),
                                 solidColor=simple(FALSE), levelHigh=simple(TRUE),
                                 directionMask=simple(THREAD))).encode()
    # A wide single row and a tall single column, near the pixel limit.
    s["long_thin"] = Seq(1, 1).call(SET_PUBLIC, full(0, 2), num16(2000), num8(1)).call(
        LINE_EXT, full(0, 7), num16(2000), num8(1)).call(SET_PUBLIC, full(0, 2), num8(1),
                                                          num16(3000)).call(
        LINE_EXT, light(0, 7), num8(1), num16(3000)).encode()
    return s


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in seeds().items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
