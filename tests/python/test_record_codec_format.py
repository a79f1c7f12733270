"""An independent reader and writer of the store's varint and record format,
checked against the C++ codec through its line driver (record_codec_tool).

The Python side is written from the format description alone, so the two
implementations agree only if both follow it: text has the even serial types,
blob the odd ones, 24- and 48-bit integers do not exist, and every damaged
record fails with the same detail in both.
"""

import glob
import math
import os
import pathlib
import random
import struct
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
U64 = (1 << 64) - 1


class FormatError(Exception):
    pass


def encode_varint(value):
    if value >= 1 << 56:
        out = [value & 0xFF]
        value >>= 8
        for _ in range(8):
            out.insert(0, (value & 0x7F) | 0x80)
            value >>= 7
        return bytes(out)
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, (value & 0x7F) | 0x80)
        value >>= 7
    return bytes(out)


def decode_varint(buf, pos):
    value = 0
    for index in range(9):
        if pos + index >= len(buf):
            raise FormatError("varint: buffer too short")
        byte = buf[pos + index]
        if index == 8:
            return (value << 8) | byte, 9
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            return value, index + 1


def signed64(value):
    return value - (1 << 64) if value >= 1 << 63 else value


# Values are tuples: ("n",), ("i", int), ("r", 64-bit pattern), ("t", bytes), ("b", bytes)
def serial_type(value):
    kind = value[0]
    if kind == "n":
        return 0
    if kind == "i":
        v = value[1]
        if v == 0:
            return 8
        if v == 1:
            return 9
        for serial, bits in ((1, 8), (2, 16), (4, 32)):
            if -(1 << (bits - 1)) <= v < 1 << (bits - 1):
                return serial
        return 6
    if kind == "r":
        return 7
    if kind == "t":
        return 2 * len(value[1]) + 12
    return 2 * len(value[1]) + 13


def encode_record(row):
    types = b"".join(encode_varint(serial_type(v)) for v in row)
    header_size = len(types) + 1
    while len(types) + len(encode_varint(header_size)) != header_size:
        header_size = len(types) + len(encode_varint(header_size))
    bodies = b""
    for value in row:
        serial = serial_type(value)
        if value[0] == "i" and serial in (1, 2, 4, 6):
            width = {1: 1, 2: 2, 4: 4, 6: 8}[serial]
            bodies += (value[1] & ((1 << (8 * width)) - 1)).to_bytes(width, "big")
        elif value[0] == "r":
            bodies += value[1].to_bytes(8, "big")
        elif value[0] in "tb":
            bodies += value[1]
    return encode_varint(header_size) + types + bodies


def decode_record(buf):
    header_size, length = decode_varint(buf, 0)
    if header_size >= 1 << 63:
        raise FormatError("record: negative header size")
    if header_size > len(buf):
        raise FormatError("record: header runs past buffer")
    types, pos = [], length
    while pos < header_size:
        serial, length = decode_varint(buf, pos)
        types.append(signed64(serial))
        pos += length
    offset, row = header_size, []
    for serial in types:
        fixed = {0: 0, 1: 1, 2: 2, 4: 4, 6: 8, 7: 8, 8: 0, 9: 0}
        if serial in fixed:
            size = fixed[serial]
        elif serial >= 12:
            size = (serial - 12) // 2
        else:
            raise FormatError("record: unknown serial type %d" % serial)
        if offset + size > U64:
            raise FormatError("record: body end offset overflow")
        body = buf[offset:offset + size]
        past = offset + size > len(buf)
        if serial == 0:
            row.append(("n",))
        elif serial in (8, 9):
            row.append(("i", serial - 8))
        elif serial == 7:
            if past:
                raise FormatError("record: float body past end")
            row.append(("r", int.from_bytes(body, "big")))
        elif serial >= 13 and serial % 2:
            if past:
                raise FormatError("record: blob body past end")
            row.append(("b", bytes(body)))
        elif serial < 12:
            if past:
                raise FormatError("record: integer body past end")
            row.append(("i", int.from_bytes(body, "big", signed=True)))
        else:
            if past:
                raise FormatError("record: text body past end")
            try:
                bytes(body).decode("utf-8")
            except UnicodeDecodeError:
                raise FormatError("record: text column is not valid UTF-8")
            row.append(("t", bytes(body)))
        offset += size
    return row, offset


# ---------------------------------------------------------------------------
# The C++ side

def find_tool():
    explicit = os.environ.get("QEL_RECORD_CODEC_TOOL")
    if explicit:
        return explicit
    # The build whose extension module is on the path (PYTHONPATH=build/x/python).
    for entry in sys.path:
        candidate = pathlib.Path(entry).parent / "tests" / "cpp" / "store" / "codec" / "record_codec_tool"
        if entry.rstrip("/").endswith("python") and candidate.exists():
            return str(candidate)
    found = sorted(glob.glob(str(ROOT / "build" / "*" / "tests" / "cpp" / "store" / "codec" / "record_codec_tool")),
                   key=os.path.getmtime)
    return found[-1] if found else None


def hex_or_dash(data):
    return data.hex() if data else "-"


def token(value):
    kind = value[0]
    if kind == "n":
        return "n"
    if kind == "i":
        return "i:%d" % value[1]
    if kind == "r":
        return "r:%016x" % value[1]
    return "%s:%s" % (kind, hex_or_dash(value[1]))


def parse_token(text):
    kind, _, body = text.partition(":")
    if kind == "n":
        return ("n",)
    if kind == "i":
        return ("i", int(body))
    if kind == "r":
        return ("r", int(body, 16))
    return (kind, b"" if body == "-" else bytes.fromhex(body))


@pytest.fixture(scope="module")
def tool():
    path = find_tool()
    if not path or not os.path.exists(path):
        pytest.skip("record_codec_tool is not built (set QEL_RECORD_CODEC_TOOL or build into build/<dir>)")

    def run(requests):
        out = subprocess.run([path], input="\n".join(requests) + "\n", capture_output=True, text=True,
                             check=True, timeout=120).stdout
        return out.splitlines()

    return run


def cpp_decode_all(tool, records):
    results = []
    for line in tool(["D " + hex_or_dash(r) for r in records]):
        words = line.split(" ")
        if words[0] == "ok":
            results.append(("ok", [parse_token(w) for w in words[2:]], int(words[1])))
        else:
            results.append(("err", line[len("err "):]))
    return results


def py_decode(record):
    try:
        row, consumed = decode_record(record)
        return ("ok", row, consumed)
    except FormatError as error:
        return ("err", "integrity violation: " + str(error))


# ---------------------------------------------------------------------------
# Tests

VECTORS = [
    ([("i", 0)], "0208"),
    ([("i", 1)], "0209"),
    ([("i", -1)], "0201ff"),
    ([("i", 128)], "02020080"),
    ([("i", -129)], "0202ff7f"),
    ([("i", 70000)], "020400011170"),
    ([("i", 1 << 31)], "02060000000080000000"),
    ([("n",)], "0200"),
    ([("r", struct.unpack(">Q", struct.pack(">d", 1.0))[0])], "02073ff0000000000000"),
    ([("t", b"abc")], "0212616263"),
    ([("b", b"abc")], "0213616263"),
    ([], "01"),
]


@pytest.mark.parametrize("row,expected", VECTORS)
def test_reference_reader_matches_the_published_vectors(row, expected):
    assert encode_record(row).hex() == expected
    assert decode_record(bytes.fromhex(expected)) == (row, len(expected) // 2)


def test_cpp_encoder_matches_vectors_and_reference_writer(tool):
    rng = random.Random(11)
    rows = [row for row, _ in VECTORS] + [random_row(rng) for _ in range(400)]
    encoded = tool(["E " + " ".join(token(v) for v in row) for row in rows])
    for row, cpp_hex in zip(rows, encoded):
        assert cpp_hex == hex_or_dash(encode_record(row)), row


def test_cpp_decoder_agrees_on_valid_and_damaged_records(tool):
    rng = random.Random(12)
    records = [encode_record(random_row(rng)) for _ in range(300)]
    damaged = []
    for record in records:
        mutant = bytearray(record)
        for _ in range(rng.randint(1, 3)):
            choice = rng.random()
            if choice < 0.4 and mutant:
                mutant[rng.randrange(len(mutant))] = rng.choice([0x00, 0x03, 0x05, 0x0A, 0x0B, 0x80, 0xFF,
                                                                 rng.randrange(256)])
            elif choice < 0.7 and mutant:
                del mutant[rng.randrange(len(mutant)):]
            else:
                mutant += bytes(rng.randrange(256) for _ in range(rng.randint(1, 4)))
        damaged.append(bytes(mutant))
    inputs = records + damaged
    for record, cpp in zip(inputs, cpp_decode_all(tool, inputs)):
        assert cpp == py_decode(record), record.hex()


def test_cpp_varint_decoder_agrees(tool):
    rng = random.Random(13)
    values = [0, 127, 128, 16383, 16384, (1 << 56) - 1, 1 << 56, U64]
    values += [rng.getrandbits(rng.randint(1, 64)) for _ in range(300)]
    inputs = [encode_varint(v) for v in values]
    inputs += [bytes([0x80]), b"", bytes([0xFF] * 8), bytes([0x80, 0x80, 0x01])]
    for data, line in zip(inputs, tool(["V " + hex_or_dash(d) for d in inputs])):
        try:
            value, length = decode_varint(data, 0)
            assert line == "ok %d %d" % (value, length)
        except FormatError as error:
            assert line == "err integrity violation: " + str(error)


def random_row(rng):
    row = []
    for _ in range(rng.randint(0, 40)):
        kind = rng.choice("nirtb")
        if kind == "n":
            row.append(("n",))
        elif kind == "i":
            edge = rng.choice([0, 1, 127, 128, -128, -129, 32767, -32769, 2**31 - 1, -2**31, 2**31,
                               2**63 - 1, -2**63])
            value = edge + rng.choice([-1, 0, 1]) if rng.random() < 0.5 else rng.getrandbits(64) - 2**63
            row.append(("i", max(-2**63, min(2**63 - 1, value))))
        elif kind == "r":
            bits = rng.getrandbits(64) if rng.random() < 0.5 else struct.unpack(
                ">Q", struct.pack(">d", rng.choice([0.0, -0.0, math.inf, math.nan, 1e300, -2.5])))[0]
            row.append(("r", bits))
        elif kind == "t":
            text = "".join(rng.choice("aZ \u00e9\u20ac\U0001F600\x00") for _ in range(rng.randint(0, 70)))
            row.append(("t", text.encode("utf-8")))
        else:
            row.append(("b", bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 90)))))
    return row
