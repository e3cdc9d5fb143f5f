"""Finds a secret's bytes in another process's memory, as a crash dump or a reader of /proc/PID/mem
would: every readable mapping, through /proc/PID/mem (the tests run as root)."""

import base64
import json
import os

CHUNK = 1 << 22
PAGE = 4096
# Mappings this large are reservations (the address sanitizer's shadow), never a program's data.
LARGEST = 1 << 32


def forms(name, value):
    """Every encoding of `value` (text) that the app handles: raw UTF-8, standard base64, base64url
    without padding, JSON-escaped, and UTF-16 as a script engine's strings hold it."""
    raw = value.encode()
    out = {
        name: raw,
        name + " (base64)": base64.b64encode(raw),
        name + " (base64url)": base64.urlsafe_b64encode(raw).rstrip(b"="),
        name + " (JSON)": json.dumps(value)[1:-1].encode(),
        name + " (UTF-16)": value.encode("utf-16-le"),
    }
    # A key in base64url: its bytes, and their standard base64, count as well.
    try:
        decoded = base64.urlsafe_b64decode(value + "=" * (-len(value) % 4))
    except ValueError:
        decoded = b""
    if len(decoded) >= 16:
        out[name + " (bytes)"] = decoded
        out[name + " (bytes in base64)"] = base64.b64encode(decoded).rstrip(b"=")
    return out


def present(pid, start, end):
    """The runs of pages of [start, end) that are in memory or swapped out: the rest reads as
    zeros."""
    with open("/proc/%d/pagemap" % pid, "rb", buffering=0) as pagemap:
        pagemap.seek(start // PAGE * 8)
        entries = pagemap.read((end - start) // PAGE * 8)
    run = None
    for i, flags in enumerate(entries[7::8]):
        used = flags & 0xC0
        address = start + i * PAGE
        if used and run is None:
            run = address
        elif not used and run is not None:
            yield run, address
            run = None
    if run is not None:
        yield run, end


def regions(pid):
    with open("/proc/%d/maps" % pid) as maps:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            name = fields[5] if len(fields) > 5 else ""
            if "r" not in fields[1] or name in ("[vvar]", "[vvar_vclock]", "[vsyscall]"):
                continue
            if end - start > LARGEST:
                continue
            if end - start <= CHUNK:
                yield start, end, name
            else:
                for run_start, run_end in present(pid, start, end):
                    yield run_start, run_end, name


def scan(pid, needles):
    """[(needle name, address, mapping name)] for every place where a needle's bytes lie."""
    found = []
    longest = max(len(v) for v in needles.values())
    with open("/proc/%d/mem" % pid, "rb", buffering=0) as mem:
        for start, end, name in regions(pid):
            at = start
            while at < end:
                size = min(CHUNK + longest, end - at)
                try:
                    mem.seek(at)
                    data = mem.read(size)
                except (OSError, ValueError):
                    data = b""
                for needle, value in needles.items():
                    i = data.find(value)
                    while 0 <= i < CHUNK and i < len(data):
                        found.append((needle, at + i, name))
                        i = data.find(value, i + 1)
                at += CHUNK
    return found


def record(pid, needles, folder):
    """Scans and keeps the findings in `folder` for the test's outer process; returns them."""
    found = scan(pid, needles)
    for needle, address, name in found:
        print("  %s at %#x %s" % (needle, address, name))
    with open(os.path.join(folder, "found.json"), "w") as f:
        json.dump([[needle, name] for needle, _, name in found], f)
    return found


def recorded(folder):
    """The findings that `record` kept, or None when no scan ran."""
    try:
        with open(os.path.join(folder, "found.json")) as f:
            return json.load(f)
    except OSError:
        return None
