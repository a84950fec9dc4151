#!/usr/bin/env python3
"""Checks the expectations of xml_value_cases.json against Python's plistlib.

Every row the property-list reader reads must be read by plistlib to the same
value; every row it refuses must be refused by plistlib too, unless the row
says plistlib reads it (the reader may refuse more, never read otherwise).
Exits with 1 and names the rows that disagree.
"""
import datetime
import json
import pathlib
import plistlib
import struct
import sys

CASES = pathlib.Path(__file__).with_name("xml_value_cases.json")


def text_of(row):
    text = row["text"]
    return text if isinstance(text, str) else "".join(piece * times for piece, times in text)


def document_of(row):
    if "document_hex" in row:
        return bytes.fromhex(row["document_hex"])
    element = row["element"]
    return f"<plist><{element}>{text_of(row)}</{element}></plist>".encode()


def disagreement(row):
    """What plistlib does otherwise than the row expects; None when it agrees."""
    try:
        value = plistlib.loads(document_of(row))
    except Exception as error:  # any refusal, whatever its kind
        if "refused" in row and not row.get("plistlib_reads"):
            return None
        return f"plistlib refuses it: {type(error).__name__}: {error}"[:200]
    if "refused" in row:
        return None if row.get("plistlib_reads") else f"plistlib reads it: {value!r}"[:200]
    if "integer" in row or "wide" in row:
        if not isinstance(value, int) or isinstance(value, bool):
            return f"plistlib reads {value!r}"
        within = -(1 << 63) <= value < (1 << 64)
        if "wide" in row:
            return None if not within else f"plistlib reads {value}, within 64 bits"
        if within and value % (1 << 64) == row["integer"] % (1 << 64):
            return None
        return f"plistlib reads {value}"
    if "real" in row:
        if isinstance(value, float) and struct.pack(">d", value).hex() == row["real"]:
            return None
        return f"plistlib reads {value!r}" + (f" ({struct.pack('>d', value).hex()})" if isinstance(value, float) else "")
    if "date" in row:
        return None if isinstance(value, datetime.datetime) else f"plistlib reads {value!r}"
    if "data_hex" in row:
        return None if value == bytes.fromhex(row["data_hex"]) else f"plistlib reads {value!r}"
    if "string" in row:
        return None if value == row["string"] else f"plistlib reads {value!r}"
    return "the row expects nothing"


def main():
    rows = json.loads(CASES.read_text())["rows"]
    failed = 0
    for row in rows:
        why = disagreement(row)
        if why:
            failed += 1
            label = row.get("name") or f"<{row['element']}>{text_of(row)[:40]!r}"
            print(f"{label}: {why}")
    print(f"{len(rows) - failed} of {len(rows)} rows agree with plistlib (Python {sys.version.split()[0]})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
