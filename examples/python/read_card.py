#!/usr/bin/env python3
"""A host that loads the Tolvar reader library, reads the card once and
prints the result document, decoded from GBK, and the code.

    python3 read_card.py [LIBRARY]

LIBRARY defaults to tolvar_reader.dll on Windows and libtolvar_reader.so
elsewhere, beside this script when it is there, else by the system's search.
The Windows DLL is 32-bit: run it with a 32-bit Python.
Exit status: 0 when the card was read, 1 for any other code, 2 when the
library could not be loaded.
"""
import ctypes
import os
import sys

# TOLVAR_READER_MIN_BUFFER_SIZE in tolvar_reader.h. The library is not told
# the buffer's length, so the buffer must never be smaller than this.
MIN_BUFFER_SIZE = 18588

LIBRARY_NAME = "tolvar_reader.dll" if os.name == "nt" else "libtolvar_reader.so"


def default_library():
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_NAME)
    return beside if os.path.exists(beside) else LIBRARY_NAME


def main(argv):
    path = argv[1] if len(argv) > 1 else default_library()
    try:
        # The exports are __stdcall on 32-bit Windows (WinDLL), plain C elsewhere.
        library = (ctypes.WinDLL if os.name == "nt" else ctypes.CDLL)(path)
        read_card = library.Tolvar_ReadCard
    except (OSError, AttributeError) as error:
        print(f"read_card: cannot load {path}: {error}", file=sys.stderr)
        return 2
    read_card.argtypes = [ctypes.c_char_p]
    read_card.restype = ctypes.c_int

    buffer = ctypes.create_string_buffer(MIN_BUFFER_SIZE)
    code = read_card(buffer)
    # .value ends at the NUL; the text is GBK (code page 936) and ends in a line feed.
    document = buffer.value.decode("gbk", errors="replace")
    print(document, end="")
    print(f"Tolvar_ReadCard: {code}")
    return 0 if code == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
