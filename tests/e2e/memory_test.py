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
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
import memscan  # noqa: E402
from e2e_test import Sandbox, check, stop, wait_for  # noqa: E402
from endpoint_test import EndpointVaultFile  # noqa: E402
from prox_ops_test import ProxPageVault  # noqa: E402

# A quote and a backslash, so that the JSON-escaped form differs from the raw one. Both are long
# enough to be found in a freed block whose first bytes the allocator overwrote.
SECRET = 'Mz7"unlock\\Q4v9-sXk2-r8Tn-Jd5w-Hc3q-Pb6y-Lf1e'
VERIFIER = "vRf-8Hq2Lx0pTz-Wm4c9YbA-Nk7s-Gd2u-Xe5r-Qa8j"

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
  await fetch("/checkpoint?kept", {method: "POST"});
  r.forget = await op(JSON.stringify({op: "forget"}));
  r.after = await op(JSON.stringify({op: "take", accountId: "acct-m", verifier}));

  // The page forges the shim's event with huge values: none of them may cross to the app.
  await fetch("/checkpoint?forged", {method: "POST"});
  const endpoint = location.origin + "/app/__desktop/quick-unlock";
  const huge = "x".repeat(64 << 20);
  let next = 1000;
  const forged = (fields) => new Promise((resolve) => {
    const id = ++next;
    const listen = (event) => {
      const reply = JSON.parse(event.detail);
      if (reply.id !== id) return;
      document.removeEventListener("pelmoran-endpoint-reply", listen);
      resolve({status: reply.status, body: String.fromCharCode(...reply.body)});
    };
    document.addEventListener("pelmoran-endpoint-reply", listen);
    document.dispatchEvent(new CustomEvent("pelmoran-endpoint-request",
        {detail: JSON.stringify(Object.assign({id}, fields))}));
  });
  const hello = '{"op":"hello"}';
  r.longUri = await forged({uri: endpoint + huge, method: "POST" + huge, body: hello + huge});
  r.longMethod = await forged({uri: endpoint, method: "POST" + huge, body: hello + huge});
  r.longBody = await forged({uri: endpoint, method: "POST", body: hello + huge});
  r.forgedHello = await forged({uri: endpoint, method: "POST", body: hello});
  await fetch("/results", {method: "POST", body: JSON.stringify(r)});
}
run();
</script></body></html>""".replace("SECRET_JSON", json.dumps(SECRET)).replace(
    "VERIFIER_JSON", json.dumps(VERIFIER))


class MemoryVault(ProxPageVault):
    page = PAGE
    results = []

    def post(self, path, body):
        """A checkpoint: the app is looked at before the page goes on."""
        if not path.startswith("/checkpoint?"):
            return False
        name = path[len("/checkpoint?"):]
        state = os.environ["E2E_STATE_DIR"]
        with open(os.path.join(state, name + ".flag"), "w") as f:
            f.write("1")
        wait_for(lambda: os.path.exists(os.path.join(state, name + ".measured")), 60)
        self._send(b"ok", "text/plain")
        return True


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))


def reset_peak(pid):
    """Starts the peak afresh from the memory in use now, so that an earlier higher peak cannot
    hide growth."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def outer(binary):
    with Sandbox(MemoryVault) as sandbox:
        result = sandbox.run(os.path.abspath(__file__), binary)
        results = list(MemoryVault.results)
        found = memscan.recorded(sandbox.tmp)
        try:
            with open(os.path.join(sandbox.tmp, "growth.json")) as f:
                measured = json.load(f)
        except OSError:
            measured = None
    if result != 0:
        return result
    check(len(results) == 1, "the vault page reported its calls")
    r = results[0]
    check(r["keep"] == {"status": 200, "body": '{"lasts":"running"}'}, "keep: %r" % r["keep"])
    check(r["wrong"]["body"] == '{"triesLeft":4,"wrong":true}', "wrong PIN: %r" % r["wrong"])
    check(json.loads(r["take"]["body"]).get("secret") == SECRET, "take: %r" % r["take"])
    check(r["after"]["body"] == '{"gone":true}', "forgotten: %r" % r["after"])
    refused = {"status": 0, "body": '{"error":"refused"}'}
    for name, status in (("longUri", 404), ("longMethod", 405), ("longBody", 413)):
        check(r[name] == dict(refused, status=status), "%s answers %d: %r" % (name, status, r[name]))
    check(r["forgedHello"] == {"status": 200, "body": '{"app":"PelmoranDesktop","v":1}'},
          "a forged event within the limits is answered: %r" % r["forgedHello"])
    growth = measured and measured["growth"]
    kept = measured and measured["kept"]
    check(kept == {"secret": 1, "verifier": 1},
          "while kept, the secret and the verifier are each in one place: %r" % kept)
    check(growth is not None and growth < 32 << 10,
          "the huge values never reached the app: its peak grew by %r KiB" % growth)
    check(found == [], "after the forget the app holds no copy: %r" % found)
    print("memory e2e: passed")
    return 0


def inner(binary):
    e2e_test.store_vault_address(os.environ["E2E_PORT"])
    app = e2e_test.subprocess.Popen([binary])
    try:
        needles = dict(memscan.forms("secret", SECRET), **memscan.forms("verifier", VERIFIER))
        state = os.environ["E2E_STATE"]

        def checkpoint(name):
            check(wait_for(lambda: os.path.exists(os.path.join(state, name + ".flag")), 90),
                  "the vault page reached its checkpoint " + name)

        def go_on(name):
            with open(os.path.join(state, name + ".measured"), "w") as f:
                f.write("1")

        # While the entry is kept, the kept entry's one text is the only place of each.
        checkpoint("kept")
        places = {}
        for needle, address, _ in memscan.scan(app.pid, needles):
            places.setdefault(needle.split(" ")[0], set()).add(address)
        kept = {name: len(addresses) for name, addresses in places.items()}
        print("kept: %r" % kept)
        go_on("kept")
        checkpoint("forged")
        reset_peak(app.pid)
        before = peak_kib(app.pid)
        go_on("forged")
        check(wait_for(EndpointVaultFile.results_arrived, 120), "the vault page ran its calls")
        growth = peak_kib(app.pid) - before
        print("peak memory: %d KiB before the forged events, grew by %d KiB" % (before, growth))
        with open(os.path.join(state, "growth.json"), "w") as f:
            json.dump({"growth": growth, "kept": kept}, f)
        time.sleep(1)
        check(app.poll() is None, "the app still runs")
        started = time.monotonic()
        found = memscan.record(app.pid, needles, state)
        print("memory scan: %.1f s, %d found" % (time.monotonic() - started, len(found)))
    finally:
        stop(app)
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2]))
    sys.exit(outer(os.path.abspath(sys.argv[1])))
