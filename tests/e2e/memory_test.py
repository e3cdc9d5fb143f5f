#!/usr/bin/python3
"""End-to-end test: the app process keeps no copy of a quick-unlock secret once it is forgotten.

Usage: memory_test.py BINARY

The test vault's page (TLS on loopback, see e2e_test.py) keeps an unlock secret under a PIN
verifier through the desktop endpoint, takes it back (once with a wrong verifier), and forgets it.
Then the app's whole memory (its own process, not the web process, whose script engine keeps the
page's copies) is searched for the secret and the verifier in every encoding the app handles.
"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
import memscan  # noqa: E402
from e2e_test import Sandbox, check, stop, wait_for  # noqa: E402
from endpoint_test import EndpointVaultFile  # noqa: E402
from prox_ops_test import ProxPageVault  # noqa: E402

# A quote and a backslash, so that the JSON-escaped form differs from the raw one.
SECRET = 'Mz7"unlock\\Q4v9-sXk2-r8Tn'
VERIFIER = "vRf-8Hq2Lx0pTz-Wm4c9YbA"

PAGE = r"""<!doctype html><html><head><title>Pelmoran</title></head><body><h1>Test vault</h1>
<script>
async function op(body) {
  const response = await fetch("/app/__desktop/quick-unlock", {method: "POST", body});
  return {status: response.status, body: await response.text()};
}
async function run() {
  const r = {};
  const secret = SECRET_JSON;
  const verifier = VERIFIER_JSON;
  r.keep = await op(JSON.stringify({op: "keep", accountId: "acct-m", secret, verifier}));
  r.wrong = await op(JSON.stringify({op: "take", accountId: "acct-m", verifier: "nope-0000"}));
  r.take = await op(JSON.stringify({op: "take", accountId: "acct-m", verifier}));
  r.forget = await op(JSON.stringify({op: "forget"}));
  r.after = await op(JSON.stringify({op: "take", accountId: "acct-m", verifier}));
  await fetch("/results", {method: "POST", body: JSON.stringify(r)});
}
run();
</script></body></html>""".replace("SECRET_JSON", json.dumps(SECRET)).replace(
    "VERIFIER_JSON", json.dumps(VERIFIER))


class MemoryVault(ProxPageVault):
    page = PAGE
    results = []


def outer(binary):
    with Sandbox(MemoryVault) as sandbox:
        result = sandbox.run(os.path.abspath(__file__), binary)
        results = list(MemoryVault.results)
        try:
            with open(os.path.join(sandbox.tmp, "found.json")) as f:
                found = json.load(f)
        except OSError:
            found = None
    if result != 0:
        return result
    check(len(results) == 1, "the vault page reported its calls")
    r = results[0]
    check(r["keep"] == {"status": 200, "body": '{"lasts":"running"}'}, "keep: %r" % r["keep"])
    check(r["wrong"]["body"] == '{"triesLeft":4,"wrong":true}', "wrong PIN: %r" % r["wrong"])
    check(json.loads(r["take"]["body"]).get("secret") == SECRET, "take: %r" % r["take"])
    check(r["after"]["body"] == '{"gone":true}', "forgotten: %r" % r["after"])
    check(found == [], "after the forget the app holds no copy: %r" % found)
    print("memory e2e: passed")
    return 0


def inner(binary):
    e2e_test.store_vault_address(os.environ["E2E_PORT"])
    app = e2e_test.subprocess.Popen([binary])
    try:
        check(wait_for(EndpointVaultFile.results_arrived, 90), "the vault page ran its calls")
        time.sleep(1)
        check(app.poll() is None, "the app still runs")
        needles = dict(memscan.forms("secret", SECRET), **memscan.forms("verifier", VERIFIER))
        started = time.monotonic()
        found = memscan.scan(app.pid, needles)
        print("memory scan: %.1f s, %d found" % (time.monotonic() - started, len(found)))
        for needle, address, name in found:
            print("  %s at %#x %s" % (needle, address, name))
            if os.environ.get("DBG23"):
                with open("/proc/%d/mem" % app.pid, "rb", buffering=0) as mem:
                    mem.seek(address - 64)
                    print("   ", mem.read(160))
                e2e_test.subprocess.run(["gdb", "-p", str(app.pid), "-batch", "-ex",
                                         "call (void)__asan_describe_address(%#x)" % address],
                                        capture_output=True)
        with open(os.path.join(os.environ["E2E_STATE"], "found.json"), "w") as f:
            json.dump([[needle, name] for needle, _, name in found], f)
    finally:
        stop(app)
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2]))
    sys.exit(outer(os.path.abspath(sys.argv[1])))
