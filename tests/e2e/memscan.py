"""Finds a secret's bytes in another process's memory, as a crash dump or a reader of /proc/PID/mem
would: every readable mapping, through /proc/PID/mem (the tests run as root)."""

import base64
import json
import os
import struct

CHUNK = 1 << 22
PAGE = 4096
# The address sanitizer's shadow on x86-64 (low and high shadow and the gap between): it mirrors
# the program's memory in a form that never holds its bytes.
SHADOW = (0x7FFF8000, 0x10007FFF8000)
# A freed block's first bytes are the allocator's own (8 under the address sanitizer, 16 under
# glibc), so every form is looked for again without them.
OVERWRITTEN = 16
TAIL = " (after its first %d bytes)" % OVERWRITTEN
# Whether a page is in memory or swapped out, from the top byte of its pagemap entry.
USED = bytes(1 if b & 0xC0 else 0 for b in range(256))


def byte_values(data):
    """`data` as a script engine's array of numbers holds it: each byte an 8-byte value, tagged
    as an integer (JSValue) or a double. WebKit's serialized form of such an array (each element
    after its index and a type tag) is not looked for: it never holds a body in the clear, since
    bodies cross masked."""
    return {
        " (as integer values)": b"".join(struct.pack("<Q", 0xFFFE000000000000 | b) for b in data),
        " (as double values)": b"".join(struct.pack("<d", b) for b in data),
    }


def forms(name, value):
    """Every encoding of `value` (text) that the app handles: raw UTF-8, standard base64, base64url
    without padding, JSON-escaped, UTF-16 as a script engine's strings hold it, and the raw and
    JSON-escaped bytes as arrays of numbers; each form also without its first bytes."""
    raw = value.encode()
    escaped = json.dumps(value)[1:-1].encode()
    out = {
        name: raw,
        name + " (base64)": base64.b64encode(raw),
        name + " (base64url)": base64.urlsafe_b64encode(raw).rstrip(b"="),
        name + " (JSON)": escaped,
        name + " (UTF-16)": value.encode("utf-16-le"),
    }
    for suffix, data in byte_values(raw).items():
        out[name + suffix] = data
    for suffix, data in byte_values(escaped).items():
        out[name + " (JSON)" + suffix] = data
    # A key in base64url: its bytes, and their standard base64, count as well.
    try:
        decoded = base64.urlsafe_b64decode(value + "=" * (-len(value) % 4))
    except ValueError:
        decoded = b""
    if len(decoded) >= 16:
        out[name + " (bytes)"] = decoded
        out[name + " (bytes in base64)"] = base64.b64encode(decoded).rstrip(b"=")
        for suffix, data in byte_values(decoded).items():
            out[name + " (bytes)" + suffix] = data
    for form, data in list(out.items()):
        # Short enough to be met by chance: the tests' secrets are longer.
        assert len(data) >= 2 * OVERWRITTEN, "%s is too short to scan for" % form
        out[form + TAIL] = data[OVERWRITTEN:]
    return out


def present(pid, start, end):
    """The runs of pages of [start, end) that are in memory or swapped out: the rest reads as
    zeros."""
    pages = CHUNK // 8
    run = None
    with open("/proc/%d/pagemap" % pid, "rb", buffering=0) as pagemap:
        for first in range(start, end, pages * PAGE):
            count = min(pages, (end - first) // PAGE)
            pagemap.seek(first // PAGE * 8)
            used = pagemap.read(count * 8)[7::8].translate(USED)
            i = 0
            while i < len(used):
                if run is None:
                    i = used.find(1, i)
                    if i < 0:
                        break
                    run = first + i * PAGE
                else:
                    i = used.find(0, i)
                    if i < 0:
                        break
                    yield run, first + i * PAGE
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
            if SHADOW[0] <= start and end <= SHADOW[1]:
                continue
            if end - start <= CHUNK:
                yield start, end, name
            else:
                for run_start, run_end in present(pid, start, end):
                    yield run_start, run_end, name


def scan(pid, needles):
    """[(needle name, address, mapping name)] for every place where a needle's bytes lie. A match
    of a form without its first bytes counts only where no whole form lies over it, at the address
    where the whole form would begin."""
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
                        found.append((needle, at + i, at + i + len(value), name))
                        i = data.find(value, i + 1)
                at += CHUNK
    whole = [(start, end) for needle, start, end, _ in found if not needle.endswith(TAIL)]
    return [(needle, start - OVERWRITTEN, name) if needle.endswith(TAIL) else (needle, start, name)
            for needle, start, end, name in found
            if not needle.endswith(TAIL) or not any(a < end and start < b for a, b in whole)]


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
