#!/usr/bin/env python3
"""Property lists read by the program and by a standard reader (plistlib).

Generates lists in both forms, valid and hostile: trees written by plistlib
itself, binary lists laid out by hand (objects shared between containers or
sharing bytes, keys written twice or as UTF-16, integers and counts of every
width, NULs and lone surrogates, fields wider than 8 bytes, unknown markers),
XML lists with odd integers, reals, dates, data and declared encodings, XML
lists that open in every way (the declaration or <plist> first, byte order
marks, white space, a document type, a comment or an instruction first, a
bare root, UTF-16 without its mark), and random damage to all of them. The program's reader (the dump tool, given as
the first argument) and plistlib read each one. Wherever the program reads a
list, plistlib must read it to the same value: an integer beyond the 64-bit
range is a value of its own kind ("wide") to the program. The program may
refuse more. Lists that plistlib writes from ordinary trees must be read.

Usage: property_list_oracle.py DUMP_TOOL [--seed N] [--rounds N]
"""
import argparse
import datetime
import json
import math
import plistlib
import random
import struct
import subprocess
import sys

EPOCH = datetime.datetime(2001, 1, 1)
U64 = (1 << 64) - 1


# ---------------------------------------------------------------- canonical

def canonical(value):
    """A plistlib value in the dump tool's form."""
    if isinstance(value, bool):
        return {"bool": value}
    if isinstance(value, int):
        if -(1 << 63) <= value <= U64:
            return {"int": str(value & U64)}
        return {"wide": True}
    if isinstance(value, float):
        return {"real": struct.pack(">d", value).hex()}
    if isinstance(value, str):
        return {"str": value.encode("utf-8").hex()}
    if isinstance(value, bytes):
        return {"data": value.hex()}
    if isinstance(value, datetime.datetime):
        return {"date": (value - EPOCH) / datetime.timedelta(microseconds=1)}
    if isinstance(value, plistlib.UID):
        return {"uid": value.data}
    if isinstance(value, list):
        return {"array": [canonical(v) for v in value]}
    if isinstance(value, dict):
        pairs = []
        for k, v in value.items():
            if not isinstance(k, str):
                return {"unsupported key": repr(k)}
            pairs.append([k.encode("utf-8").hex(), canonical(v)])
        return {"dict": pairs}
    return {"unsupported": repr(value)}


def same(ours, theirs, path="top"):
    """Whether the dump tool's value equals plistlib's; the first difference."""
    if isinstance(ours, dict) and "date" in ours and isinstance(theirs, dict) and "date" in theirs:
        # plistlib keeps microseconds; the program the seconds as a double.
        if abs(ours["date"] * 1e6 - theirs["date"]) <= 1.0:
            return None
        return f"{path}: date {ours['date']} against {theirs['date'] / 1e6}"
    if isinstance(ours, dict) and "dict" in ours and isinstance(theirs, dict) and "dict" in theirs:
        a = sorted(ours["dict"], key=lambda p: p[0])
        b = sorted(theirs["dict"], key=lambda p: p[0])
        if [k for k, _ in a] != [k for k, _ in b]:
            return f"{path}: keys {[k for k, _ in a]} against {[k for k, _ in b]}"
        for (k, va), (_, vb) in zip(a, b):
            why = same(va, vb, f"{path}/{bytes.fromhex(k)!r}")
            if why:
                return why
        return None
    if isinstance(ours, dict) and "array" in ours and isinstance(theirs, dict) and "array" in theirs:
        if len(ours["array"]) != len(theirs["array"]):
            return f"{path}: {len(ours['array'])} elements against {len(theirs['array'])}"
        for i, (va, vb) in enumerate(zip(ours["array"], theirs["array"])):
            why = same(va, vb, f"{path}[{i}]")
            if why:
                return why
        return None
    if ours != theirs:
        return f"{path}: {json.dumps(ours)[:200]} against {json.dumps(theirs)[:200]}"
    return None


# ------------------------------------------------------------------ trees

def random_text(rng, keyish=False):
    alphabet = ["a", "Z", "0", " ", "<", "&", "]]>", "\u00e9", "\u20ac", "\U0001F600", "\u0085", "\ufeff"]
    if not keyish:
        alphabet += ["\x00", "\t"]
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 12)))


def random_int(rng):
    return rng.choice([0, 1, -1, 255, 256, 65535, 65536, 2**31, 2**32, 2**63 - 1, -(2**63), 2**63, U64,
                       rng.randrange(-(2**63), 2**64), rng.randrange(0, 1000)])


def random_tree(rng, depth=0, binary=True):
    kinds = ["str", "int", "real", "bool", "data", "date"] + (["uid"] if binary else [])
    if depth < 6:
        kinds += ["array", "dict"] * 2
    kind = rng.choice(kinds)
    if kind == "str":
        return random_text(rng)
    if kind == "int":
        return random_int(rng)
    if kind == "real":
        return rng.choice([0.0, -0.0, 1.5, -2.25, 1e300, 5e-324, float("inf"), rng.uniform(-1e6, 1e6)])
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "data":
        return bytes(rng.randrange(256) for _ in range(rng.randrange(0, 20)))
    if kind == "date":
        return EPOCH + datetime.timedelta(seconds=rng.randrange(-10**9, 10**9))
    if kind == "uid":
        return plistlib.UID(rng.randrange(0, 2**32))
    if kind == "array":
        return [random_tree(rng, depth + 1, binary) for _ in range(rng.randrange(0, 5))]
    return {random_text(rng, keyish=True): random_tree(rng, depth + 1, binary) for _ in range(rng.randrange(0, 5))}


# ------------------------------------------------------- binary by hand

def be(value, width):
    return (value & ((1 << (8 * width)) - 1)).to_bytes(width, "big")


class Binary:
    """A binary list laid out by hand: objects are byte strings whose
    references are filled in once every object has an index."""

    def __init__(self, rng):
        self.rng = rng
        self.objects = []  # (marker-and-payload builder) callables taking ref_size
        self.ref_size = rng.choice([1, 1, 2, 2, 3, 4, 8, 9, 16])
        self.offset_size = rng.choice([1, 2, 2, 3, 4, 8, 9, 16])

    def add(self, build):
        self.objects.append(build)
        return len(self.objects) - 1

    def count(self, high, n):
        rng = self.rng
        if n < 15 and rng.random() < 0.8:
            return bytes([high << 4 | n])
        style = rng.random()
        out = bytes([high << 4 | 0xF])
        if style < 0.85:
            width = rng.choice([w for w in (1, 2, 4, 8) if n < (1 << (8 * w))])
            return out + bytes([0x10 | {1: 0, 2: 1, 4: 2, 8: 3}[width]]) + be(n, width)
        if style < 0.93:
            return out + b"\x14" + be(0, 8) + be(n, 8)  # a count of 16 bytes
        return out + bytes([rng.choice([0x50, 0x40, 0x23, 0x17])]) + be(n, 1)

    def integer(self, value):
        width = self.rng.choice([w for w in (1, 2, 4, 8, 16) if w >= 8 or 0 <= value < (1 << (8 * w))] or [16])
        if width == 16 and self.rng.random() < 0.3:
            value = self.rng.choice([1 << 64, -(1 << 63) - 1, U64, -(1 << 63), (1 << 127) - 1])
        return self.add(lambda r: bytes([0x10 | {1: 0, 2: 1, 4: 2, 8: 3, 16: 4}[width]]) + be(value, width))

    def text(self, text, utf16=None, raw_units=None):
        rng = self.rng
        if raw_units is not None:
            units = raw_units
            return self.add(lambda r: self.count(6, len(units)) + b"".join(be(u, 2) for u in units))
        ascii_ok = all(ord(c) < 128 for c in text)
        if utf16 is None:
            utf16 = not ascii_ok or rng.random() < 0.3
        if not utf16:
            encoded = text.encode("latin-1", "replace") if rng.random() < 0.05 else text.encode("ascii", "replace")
            if rng.random() < 0.05:
                encoded += b"\xe9"
            return self.add(lambda r: self.count(5, len(encoded)) + encoded)
        data = text.encode("utf-16-be")
        return self.add(lambda r: self.count(6, len(data) // 2) + data)

    def array(self, refs):
        return self.add(lambda r: self.count(0xA, len(refs)) + b"".join(be(x, r) for x in refs))

    def dictionary(self, keys, values):
        return self.add(lambda r: self.count(0xD, len(keys)) + b"".join(be(x, r) for x in keys + values))

    def build(self, top=0, overlaps=0):
        out = bytearray(b"bplist00")
        offsets = []
        for build in self.objects:
            offsets.append(len(out))
            out += build(self.ref_size)
        # Some objects start inside others.
        for _ in range(overlaps):
            victim = self.rng.randrange(len(offsets))
            host = self.rng.randrange(len(offsets))
            offsets[victim] = min(len(out) - 1, offsets[host] + self.rng.randrange(0, 4))
        table = len(out)
        for offset in offsets:
            out += be(offset, self.offset_size)
        out += bytes(6) + bytes([self.offset_size, self.ref_size])
        out += be(len(offsets), 8) + be(top, 8) + be(table, 8)
        return bytes(out)


def hand_made_binary(rng):
    b = Binary(rng)
    top = b.add(None)  # filled below
    pool = []

    def value(depth):
        choice = rng.random()
        if pool and choice < 0.25:
            return rng.choice(pool)  # shared
        if depth < 5 and choice < 0.45:
            n = rng.randrange(0, 4)
            if rng.random() < 0.5:
                return b.array([value(depth + 1) for _ in range(n)])
            keys = [key() for _ in range(n)]
            return b.dictionary(keys, [value(depth + 1) for _ in range(n)])
        pick = rng.random()
        if pick < 0.3:
            index = b.integer(random_int(rng))
        elif pick < 0.6:
            index = b.text(random_text(rng))
        elif pick < 0.65:
            index = b.text("", raw_units=[rng.choice([0x41, 0xD800, 0xDC00, 0xDBFF, 0xDFFF, 0]) for _ in range(3)])
        elif pick < 0.7:
            index = b.add(lambda r: b"\x22" + struct.pack(">f", rng.uniform(-10, 10)))
        elif pick < 0.75:
            index = b.add(lambda r: b"\x23" + struct.pack(">d", rng.choice([1.5, -0.0, 1e308, math.inf])))
        elif pick < 0.8:
            index = b.add(lambda r: b"\x33" + struct.pack(">d", rng.choice([0.0, 86400.5, -1e9, 1e300, math.nan])))
        elif pick < 0.85:
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 8)))
            index = b.add(lambda r: b.count(4, len(data)) + data)
        elif pick < 0.9:
            width = rng.choice([1, 2, 8, 9])
            index = b.add(lambda r: bytes([0x80 | (width - 1)]) + be(rng.randrange(1 << 16), width))
        elif pick < 0.95:
            index = b.add(lambda r: bytes([rng.choice([0x08, 0x09, 0x09, 0x00, 0x0F, 0x0C, 0x15, 0x21, 0x34, 0x70,
                                                       0xC1, 0xB0, 0xE0])]) + bytes(16))
        else:
            index = b.integer(rng.randrange(0, 10))
        pool.append(index)
        return index

    def key():
        if pool and rng.random() < 0.1:
            return rng.choice(pool)  # whatever it is: a shared key, or not a string
        text = rng.choice(["DeviceID", "Properties", "MessageType", "ConnectionType", random_text(rng, True)])
        if rng.random() < 0.03:
            text += "\x00"
        index = b.text(text)
        pool.append(index)
        return index

    n = rng.randrange(1, 5)
    keys = [key() for _ in range(n)]
    if rng.random() < 0.15:
        keys.append(keys[0])  # a key twice
        n += 1
    values = [value(1) for _ in range(n)]
    b.objects[top] = lambda r: b.count(0xD, n) + b"".join(be(x, r) for x in keys + values)
    if rng.random() < 0.05 and len(b.objects) > 2:
        # A loop: a container holds the top.
        b.objects.append(lambda r: b"\xa1" + be(top, r))
    return b.build(overlaps=rng.choice([0, 0, 0, 1, 2]))


# ------------------------------------------------------------ XML by hand

XML_HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
            '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n<plist version="1.0">\n')

INTEGER_TEXTS = ["0", "010", "-0", "+7", " -5 ", "\n42\t", "5abc", "", " ", "+-5", "--5", "-0x10", "0x", "0x1F",
                 "0XfF", "0x_1", "1_000", "\u0661", "１２", "18446744073709551615", "18446744073709551616",
                 "-9223372036854775808", "-9223372036854775809", "0x10000000000000000", "0xFFFFFFFFFFFFFFFF",
                 " 0x10", "0x10 ", "1e3", "1.0", "00000000000000000000000001", "&#x31;2", "<![CDATA[12]]>"]
REAL_TEXTS = ["1.5", " -2.25 ", "1e5", "1E-3", "1e5abc", "0x1p3", "inf", "-Infinity", "nan", "NaN", "", "1_0.5",
              ".5", "5.", "+.5e+2", "1e400", "\u0661.5", "1.5 x"]
DATE_TEXTS = ["2026-12-14T10:30:05Z", "2001-01-01T00:00:00Z", "2026-12-14Z", "2026-12Z", "2026Z",
              "2026-12-14T10:30:05Zjunk", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", " 2026-12-14T10:30:05Z",
              "2026-12-14T10:30:05", "0000-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "2026-12-14T24:00:00Z",
              "2026-12-14T10:30Z", "２０２６-12-14T10:30:05Z"]
DATA_TEXTS = ["AAEC", "AA EC", "AAE=", "AA==", "A===", "AAEC\n", "*", "AA==AA==", "QUJD\nREVG", "", "QQ", "QQ="]


def xml_leaf(rng):
    pick = rng.random()
    if pick < 0.3:
        return f"<integer>{rng.choice(INTEGER_TEXTS)}</integer>"
    if pick < 0.5:
        return f"<real>{rng.choice(REAL_TEXTS)}</real>"
    if pick < 0.65:
        return f"<date>{rng.choice(DATE_TEXTS)}</date>"
    if pick < 0.8:
        return f"<data>{rng.choice(DATA_TEXTS)}</data>"
    if pick < 0.9:
        return rng.choice(["<string>a&amp;b&#x20AC;&#128512;</string>", "<string></string>", "<string/>",
                           "<string>x<!-- c -->y</string>", "<true/>", "<false/>"])
    return "<string>" + rng.choice(["caf\u00e9", "\u20ac", "line\r\nbreak"]) + "</string>"


def hand_made_xml(rng):
    items = []
    for i in range(rng.randrange(1, 5)):
        key = rng.choice(["DeviceID", "Number", "k%d" % i, "k%d" % i, "a<!-- c -->b", "&#x44;ID"])
        items.append(f"<key>{key}</key>{xml_leaf(rng)}")
    body = "<dict>" + "".join(items) + "</dict>"
    document = XML_HEAD + body + "</plist>\n"
    pick = rng.random()
    if pick < 0.1:
        return document.replace('encoding="UTF-8"', 'encoding="UTF-16"').encode("utf-8")
    if pick < 0.2:
        return document.replace('encoding="UTF-8"', 'encoding="ISO-8859-1"').encode("latin-1", "replace")
    if pick < 0.25:
        return document.replace('encoding="UTF-8"', 'encoding="US-ASCII"').encode("utf-8")
    if pick < 0.3:
        return document.replace('encoding="UTF-8"', 'encoding="UTF-16"').encode("utf-16")
    return document.encode("utf-8")


DECLARATION = '<?xml version="1.0" encoding="UTF-8"?>'
DOCTYPE = ('<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
           '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">')
BYTE_ORDER_MARKS = {"utf-8": b"\xef\xbb\xbf", "utf-16-le": b"\xff\xfe", "utf-16-be": b"\xfe\xff"}


def xml_start(rng):
    """A small list whose opening varies: what the standard reader takes as
    XML (the declaration or <plist> first, after a byte order mark or not)
    and what it does not (white space, a document type, a comment or an
    instruction first, a bare root, UTF-16 without its mark). Returns the
    bytes and whether the program must read them."""
    body = f'<plist version="1.0"><dict><key>DeviceID</key><integer>{rng.randrange(100)}</integer></dict></plist>'
    openings = [
        ("the daemon's form", DECLARATION + "\n" + DOCTYPE + "\n" + body, True),
        ("declaration alone", DECLARATION + body, True),
        ("plist first", body, True),
        ("white space first", rng.choice([" ", "\n", "\t", "\r\n"]) + DECLARATION + body, False),
        ("white space before plist", rng.choice([" ", "\n"]) + body, False),
        ("document type first", DOCTYPE + body, False),
        ("comment first", "<!-- c -->" + rng.choice([DECLARATION, ""]) + body, False),
        ("instruction first", "<?x y?>" + body, False),
        ("bare dict", "<dict><key>DeviceID</key><integer>7</integer></dict>", False),
        ("bare string", "<string>s</string>", False),
        ("a longer name", "<plistx/>", False),
        ("upper case", DECLARATION.upper() + body, False),
        ("text first", "x" + body, False),
    ]
    name, text, must_read = rng.choice(openings)
    pick = rng.random()
    if pick < 0.4:
        return name, text.encode("utf-8"), must_read
    encoding = rng.choice(list(BYTE_ORDER_MARKS))
    if encoding != "utf-8":
        text = text.replace('encoding="UTF-8"', 'encoding="UTF-16"')
    data = text.encode(encoding)
    if pick < 0.8:
        return f"{name}, {encoding} after its mark", BYTE_ORDER_MARKS[encoding] + data, must_read
    # Without the mark only UTF-8 is still XML to the standard reader.
    return f"{name}, {encoding} without a mark", data, must_read and encoding == "utf-8"


def damaged(rng, data):
    data = bytearray(data)
    for _ in range(rng.randrange(1, 4)):
        if not data:
            break
        at = rng.randrange(len(data))
        data[at] = rng.choice([rng.randrange(256), 0x00, 0x0F, 0x14, 0x5F, 0xAF, 0xD0, 0xFF])
    return bytes(data)


# ------------------------------------------------------------------- run

def plistlib_reads(data):
    try:
        return True, plistlib.loads(data)
    except Exception as error:  # noqa: BLE001 - any refusal of the standard reader
        return False, error


def ordinary(rng):
    """Lists plistlib writes from ordinary trees: the program reads them all."""
    while True:
        binary = rng.random() < 0.5
        tree = {random_text(rng, keyish=True) or "k": random_tree(rng, 1, binary)}
        try:
            return plistlib.dumps(tree, fmt=plistlib.FMT_BINARY if binary else plistlib.FMT_XML)
        except (ValueError, TypeError, OverflowError):
            continue  # what plistlib cannot write: control characters in XML text, integers beyond its range


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dump")
    parser.add_argument("--seed", type=int, default=20261214)
    parser.add_argument("--rounds", type=int, default=3000)
    args = parser.parse_args()
    rng = random.Random(args.seed)

    cases = []  # (name, bytes, must_read)
    for i in range(args.rounds):
        good = ordinary(rng)
        cases.append((f"ordinary {i}", good, True))
        cases.append((f"ordinary {i}, damaged", damaged(rng, good), False))
        made = hand_made_binary(rng)
        cases.append((f"binary by hand {i}", made, False))
        cases.append((f"binary by hand {i}, damaged", damaged(rng, made), False))
        cases.append((f"XML by hand {i}", hand_made_xml(rng), False))
        start_name, start, must_read = xml_start(rng)
        cases.append((f"XML start {i}: {start_name}", start, must_read))

    stdin = b"".join(len(data).to_bytes(4, "little") + data for _, data, _ in cases)
    run = subprocess.run([args.dump], input=stdin, capture_output=True, timeout=600)
    if run.returncode != 0:
        print(f"the dump tool failed ({run.returncode}): {run.stderr.decode(errors='replace')}")
        return 1
    lines = run.stdout.decode("utf-8").splitlines()
    if len(lines) != len(cases):
        print(f"{len(lines)} answers for {len(cases)} lists")
        return 1

    failures = []
    read = refused_by_us = refused_by_both = 0
    for (name, data, must_read), line in zip(cases, lines):
        ours = json.loads(line)
        theirs_ok, theirs = plistlib_reads(data)
        if not ours["ok"]:
            if must_read:
                failures.append(f"{name}: refused ({ours['error']}) though plistlib wrote it: {data[:120]!r}")
            refused_by_both += not theirs_ok
            refused_by_us += theirs_ok
            continue
        read += 1
        if not theirs_ok:
            failures.append(f"{name}: read, but plistlib refuses it ({theirs!r}): {data[:160]!r}")
            continue
        why = same(ours["value"], canonical(theirs))
        if why:
            failures.append(f"{name}: read differently, {why}: {data[:160]!r}")
    print(f"{len(cases)} lists: {read} read alike, {refused_by_both} refused by both, "
          f"{refused_by_us} refused by the program alone")
    for failure in failures[:40]:
        print("FAIL", failure)
    if failures:
        print(f"{len(failures)} failures")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
