"""Prints the wheel platform tag that a Linux x86-64 shared library earns:
the oldest manylinux_2_X_x86_64 whose policy covers every versioned symbol it
imports (GLIBC, GLIBCXX, CXXABI, GCC) and every library it links, else
linux_x86_64 (with the reason on stderr).

usage: wheel_tag.py LIBRARY.so

The limits are those of the manylinux policies (PEP 600, as auditwheel
states them) for x86_64."""

import re
import subprocess
import sys

# name: (GLIBC, GLIBCXX, CXXABI, GCC) newest versions the policy allows
POLICIES = [
    ("manylinux_2_17", ("2.17", "3.4.19", "1.3.7", "4.8.0")),
    ("manylinux_2_24", ("2.24", "3.4.22", "1.3.10", "4.8.0")),
    ("manylinux_2_28", ("2.28", "3.4.24", "1.3.11", "7.0.0")),
    ("manylinux_2_31", ("2.31", "3.4.28", "1.3.12", "7.0.0")),
    ("manylinux_2_35", ("2.35", "3.4.30", "1.3.13", "7.0.0")),
    ("manylinux_2_36", ("2.36", "3.4.30", "1.3.13", "12.0.0")),
]
FAMILIES = ("GLIBC", "GLIBCXX", "CXXABI", "GCC")
# Versions without a number that the policies from manylinux_2_17 on allow.
NAMED = {"CXXABI_TM_1", "CXXABI_FLOAT128"}
ALLOWED_LIBRARIES = {"libgcc_s.so.1", "libstdc++.so.6", "libm.so.6", "libdl.so.2", "librt.so.1",
                     "libc.so.6", "libpthread.so.0", "libatomic.so.1", "libmvec.so.1"}


def version(text):
    return tuple(int(part) for part in text.split("."))


def needs(dynamic_symbols):
    """{family: [versions]} of the symbols the library imports (its own
    exports carry versions too, which do not count)."""
    imports = "\n".join(line for line in dynamic_symbols.splitlines() if "*UND*" in line)
    found = {}
    for family, number in re.findall(r"\b(GLIBC|GLIBCXX|CXXABI|GCC)_([0-9][0-9.]*[0-9]|[A-Z][A-Z0-9_]*)\b",
                                     imports):
        found.setdefault(family, set()).add(number)
    return found


def tag(dynamic_symbols, linked, elf_format):
    """(tag, reason): reason says why no manylinux tag fits, else None."""
    if "elf64-x86-64" not in elf_format:
        return "linux_x86_64", "not an x86-64 ELF file"
    extra = sorted(set(linked) - ALLOWED_LIBRARIES)
    if extra:
        return "linux_x86_64", "links libraries outside the manylinux policy: " + ", ".join(extra)
    wanted = needs(dynamic_symbols)
    odd = sorted("%s_%s" % (f, v) for f, vs in wanted.items() for v in vs
                 if not v[0].isdigit() and "%s_%s" % (f, v) not in NAMED)
    if odd:
        return "linux_x86_64", "symbol versions no policy lists: " + ", ".join(odd)
    for name, limits in POLICIES:
        if all(version(v) <= version(limit)
               for family, limit in zip(FAMILIES, limits)
               for v in wanted.get(family, ()) if v[0].isdigit()):
            return name + "_x86_64", None
    newest = ", ".join("%s_%s" % (f, max(vs, key=version)) for f, vs in sorted(wanted.items())
                       if all(v[0].isdigit() for v in vs))
    return "linux_x86_64", "newer than every known manylinux policy: " + newest


def main():
    library = sys.argv[1]
    symbols = subprocess.run(["objdump", "-T", library], check=True, stdout=subprocess.PIPE,
                             universal_newlines=True).stdout
    headers = subprocess.run(["objdump", "-p", "-f", library], check=True, stdout=subprocess.PIPE,
                             universal_newlines=True).stdout
    linked = re.findall(r"^\s*NEEDED\s+(\S+)", headers, re.M)
    result, reason = tag(symbols, linked, headers)
    if reason:
        print("wheel_tag: %s: %s" % (library, reason), file=sys.stderr)
    print(result)


if __name__ == "__main__":
    main()
