#!/usr/bin/env python3
"""A host that loads the Tolvar reader library, reads the card once and
prints the result document, decoded from GBK, and the code.

    python3 read_card.py [LIBRARY]

LIBRARY defaults, on Windows, to the DLL of the interpreter's own width:
tolvar_reader.dll in a 32-bit Python, tolvar_reader64.dll in a 64-bit one
(which hands each call to tolvar-host32.exe beside it); elsewhere to
libtolvar_reader.so.1 (the SONAME); beside this script when it is there, else
by the system's search. Python 3.7 or later.
Exit status: 0 when the card was read, 1 for any other code, 2 when the
library could not be loaded.
"""
import codecs
import ctypes
import os
import sys

# TOLVAR_READER_MIN_BUFFER_SIZE in tolvar_reader.h. The library is not told
# the buffer's length, so the buffer must never be smaller than this.
MIN_BUFFER_SIZE = 18588

# Python's gbk codec lacks two things of code page 936 as Windows has it: the
# euro sign at 0x80, and the user-defined areas, where card issuers keep rare
# characters of names, decoded to private-use characters. Each area:
# (first lead, last lead, first trail, last trail, its first code point);
# 0x7F is never a trail byte.
USER_DEFINED_AREAS = (
    (0xAA, 0xAF, 0xA1, 0xFE, 0xE000),
    (0xF8, 0xFE, 0xA1, 0xFE, 0xE234),
    (0xA1, 0xA7, 0x40, 0xA0, 0xE4C6),
)


def cp936_rest(error):
    """An error handler for the gbk codec: what code page 936 adds, else U+FFFD."""
    data, at = error.object, error.start
    if data[at] == 0x80:
        return "\u20ac", at + 1
    if at + 1 < len(data):
        lead, trail = data[at], data[at + 1]
        for first_lead, last_lead, first_trail, last_trail, base in USER_DEFINED_AREAS:
            if first_lead <= lead <= last_lead and first_trail <= trail <= last_trail and trail != 0x7F:
                row = last_trail - first_trail + 1 - (first_trail < 0x7F < last_trail)
                column = trail - first_trail - (first_trail < 0x7F < trail)
                return chr(base + (lead - first_lead) * row + column), at + 2
    return "\ufffd", at + 1


codecs.register_error("cp936_rest", cp936_rest)

# A 64-bit Python cannot load the 32-bit DLL (OSError: [WinError 193]): it
# loads the 64-bit one, which has the same exports.
if os.name != "nt":
    LIBRARY_NAME = "libtolvar_reader.so.1"
elif ctypes.sizeof(ctypes.c_void_p) == 8:
    LIBRARY_NAME = "tolvar_reader64.dll"
else:
    LIBRARY_NAME = "tolvar_reader.dll"


def default_library():
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_NAME)
    return beside if os.path.exists(beside) else LIBRARY_NAME


def main(argv):
    path = argv[1] if len(argv) > 1 else default_library()
    try:
        # The exports are __stdcall on 32-bit Windows (WinDLL; in a 64-bit
        # process WinDLL and CDLL are one), plain C elsewhere.
        library = (ctypes.WinDLL if os.name == "nt" else ctypes.CDLL)(path)
        read_card = library.Tolvar_ReadCard
    except (OSError, AttributeError) as error:
        print(f"read_card: cannot load {path}: {error}", file=sys.stderr)
        return 2
    read_card.argtypes = [ctypes.c_char_p]
    read_card.restype = ctypes.c_int

    # A console or file whose encoding lacks a character shows "?" for it
    # rather than ending the program before the code is printed.
    sys.stdout.reconfigure(errors="replace")
    buffer = ctypes.create_string_buffer(MIN_BUFFER_SIZE)
    code = read_card(buffer)
    # .value ends at the NUL; the text is GBK (code page 936) and ends in a line feed.
    # Decoded first, as json.loads wants text: a host that then parses it
    # needs every GBK character whose second byte is 0x5C on the
    # uncommon-character list (the integration guide, section 5).
    document = buffer.value.decode("gbk", errors="cp936_rest")
    print(document, end="")
    print(f"Tolvar_ReadCard: {code}")
    return 0 if code == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
