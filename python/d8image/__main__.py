"""python3 -m d8image FILE...: one line per file, its size, type and how
it is stored, or why it does not decode.  Exit status 0 when every file
decoded, 1 otherwise, 2 for no file named."""

from __future__ import annotations

import sys
from typing import List, Optional

from . import D8Error, decode


def describe(name: str) -> Optional[str]:
    """The line for a file that decodes, or None (the reason printed)."""
    try:
        pic = decode(name)
    except D8Error as e:
        print("%s: %s" % (name, e))
        return None
    stored = "plain" if pic.archive_method is None else "archive method %d" % pic.archive_method
    line = "%s: %dx%d, type %d, %d colours, %s" % (name, pic.width, pic.height, pic.type, pic.colours, stored)
    print(line)
    return line


def main(argv: Optional[List[str]] = None) -> int:
    names = sys.argv[1:] if argv is None else argv
    if not names or names[0] in ("-h", "--help"):
        print("usage: python3 -m d8image FILE...\n"
              "Decodes each D8 file (or ARJ archive holding one) and prints its size, type and storage.",
              file=sys.stderr if not names else sys.stdout)
        return 2 if not names else 0
    ok = True
    for name in names:
        ok = describe(name) is not None and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
