"""The licence files each package must carry, read from packaging/notices.txt
(the list the packaging scripts copy from)."""

import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def notice_names(dll):
    """Names of the licence files of a package; dll: it holds the Windows DLL."""
    names = set()
    with open(os.path.join(ROOT, "packaging", "notices.txt"), encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if not fields or fields[0].startswith("#"):
                continue
            name, scope = fields[0], fields[1]
            if scope not in ("all", "dll"):
                raise ValueError("packaging/notices.txt: unknown scope %r" % scope)
            if scope == "all" or dll:
                names.add(name)
    return names
