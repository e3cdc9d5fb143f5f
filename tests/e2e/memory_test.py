#!/usr/bin/python3
"""End-to-end test: the app process keeps no copy of a quick-unlock secret once it is forgotten,
and none of the TPM's secrets ever.

Usage: memory_test.py BINARY

The test vault's page (TLS on loopback, see e2e_test.py) keeps an unlock secret under a PIN
verifier through the desktop endpoint, to last across restarts: the key is made in a software TPM
of the test's own, the record sealed in a private keyring. The app is started again, and the page
takes the secret back through the TPM (once with a wrong verifier) and forgets it. After the keep,
after the take and after the forget, the app's whole memory (its own process, not the web
process, whose script engine keeps the page's copies) is searched for the secret, the verifier,
the refresh token and the PIN's usage authorization in every encoding the app handles; its
mappings must never hold the TPM library, which only the short-lived TPM helper loads.
"""

import hashlib
import json
import os
import random
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
import memscan  # noqa: E402
from e2e_test import Sandbox, check, stop, wait_for  # noqa: E402
from endpoint_test import EndpointVaultFile  # noqa: E402
from prox_ops_test import ProxPageVault  # noqa: E402
from prox_pairing_test import start_keyring  # noqa: E402

# A quote and a backslash, so that the JSON-escaped form differs from the raw one. Both are long
# enough to be found in a freed block whose first bytes the allocator overwrote.
SECRET = 'Mz7"unlock\\Q4v9-sXk2-r8Tn-Jd5w-Hc3q-Pb6y-Lf1e'
VERIFIER = "vRf-8Hq2Lx0pTz-Wm4c9YbA-Nk7s-Gd2u-Xe5r-Qa8j"
TOKEN = "rTk-3Fp9Wd6Zq1-Hs8vM2nC-Ly4b-Ej7g-Ux0o-Ki5t"
# The TPM key's usage authorization: the verifier's SHA-256, raw, as the app handles it.
USAGE_AUTH = hashlib.sha256(VERIFIER.encode()).digest()
RECORD = os.path.join(".local", "share", "com.pelmoran.desktop", "quick-unlock-restart.bin")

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
  const refreshToken = TOKEN_JSON;
  r.phase = await (await fetch("/phase", {method: "POST"})).text();
  if (r.phase === "keep") {
    r.keep = await op(JSON.stringify({op: "keep", accountId: "acct-m", tenantId: "tenant-m", secret,
                                      verifier, refreshToken, restart: true}));
    await fetch("/checkpoint?kept", {method: "POST"});
    await fetch("/results", {method: "POST", body: JSON.stringify(r)});
    return;
  }
  // A new start: the kept entry is gone, the take goes to the TPM.
  r.peek = await op(JSON.stringify({op: "peek"}));
  r.wrong = await op(JSON.stringify({op: "take", accountId: "acct-m", verifier: "nope-0000"}));
  r.take = await op(JSON.stringify({op: "take", accountId: "acct-m", verifier}));
  await fetch("/checkpoint?taken", {method: "POST"});
  r.forget = await op(JSON.stringify({op: "forget"}));
  r.after = await op(JSON.stringify({op: "take", accountId: "acct-m", verifier}));

  // The page forges the shim's events with huge values: none of them may cross to the app.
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
    window.dispatchEvent(new CustomEvent("pelmoran-endpoint-begin", {detail: String(id)}));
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
    "VERIFIER_JSON", json.dumps(VERIFIER)).replace("TOKEN_JSON", json.dumps(TOKEN))


class MemoryVault(ProxPageVault):
    page = PAGE
    results = []

    def post(self, path, body):
        """A checkpoint: the app is looked at before the page goes on."""
        state = os.environ["E2E_STATE_DIR"]
        if path == "/phase":
            with open(os.path.join(state, "phase")) as f:
                self._send(f.read().encode(), "text/plain")
            return True
        if not path.startswith("/checkpoint?"):
            return False
        name = path[len("/checkpoint?"):]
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
        result = sandbox.run(os.path.abspath(__file__), binary, timeout=420)
        results = list(MemoryVault.results)
        found = memscan.recorded(sandbox.tmp)
        try:
            with open(os.path.join(sandbox.tmp, "growth.json")) as f:
                measured = json.load(f)
        except OSError:
            measured = None
    if result != 0:
        return result
    check(len(results) == 2, "the vault page reported its calls in both runs: %r" % results)
    kept, r = results
    check(kept["keep"] == {"status": 200, "body": '{"lasts":"restart"}'},
          "keep, with the TPM: %r" % kept["keep"])
    check(r["peek"]["body"] == '{"accountId":"acct-m","tenantId":"tenant-m"}',
          "after the restart, the record answers: %r" % r["peek"])
    check(r["wrong"]["body"] == '{"triesLeft":4,"wrong":true}', "wrong PIN: %r" % r["wrong"])
    taken = json.loads(r["take"]["body"])
    check(taken.get("secret") == SECRET and taken.get("refreshToken") == TOKEN,
          "take, through the TPM: %r" % r["take"])
    check(r["after"]["body"] == '{"gone":true}', "forgotten: %r" % r["after"])
    refused = {"status": 0, "body": '{"error":"refused"}'}
    for name, status in (("longUri", 404), ("longMethod", 405), ("longBody", 413)):
        check(r[name] == dict(refused, status=status), "%s answers %d: %r" % (name, status, r[name]))
    check(r["forgedHello"] == {"status": 200, "body": '{"app":"PelmoranDesktop","v":1}'},
          "a forged event within the limits is answered: %r" % r["forgedHello"])
    growth = measured and measured["growth"]
    for point in ("kept", "taken"):
        places = measured and measured[point]
        check(places == {"secret": 1, "verifier": 1},
              "%s: the secret and the verifier are each in one place, the kept entry, and the "
              "refresh token and the usage authorization nowhere: %r" % (point, places))
    check(measured and measured["tss"] == [],
          "the app never maps the TPM library: %r" % (measured and measured["tss"]))
    check(growth is not None and growth < 32 << 10,
          "the huge values never reached the app: its peak grew by %r KiB" % growth)
    check(found == [], "after the forget the app holds no copy: %r" % found)
    print("memory e2e: passed")
    return 0


def port_answers(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def start_swtpm(folder):
    """A software TPM of the test's own on loopback, which a wrong PIN or two never locks."""
    state = os.path.join(folder, "tpm")
    os.makedirs(state, exist_ok=True)
    for _ in range(5):
        port = random.randrange(20000, 40000, 2)
        if port_answers(port) or port_answers(port + 1):
            continue
        tpm = subprocess.Popen(
            ["swtpm", "socket", "--tpm2", "--server", "type=tcp,port=%d,bindaddr=127.0.0.1" % port,
             "--ctrl", "type=tcp,port=%d,bindaddr=127.0.0.1" % (port + 1), "--tpmstate",
             "dir=" + state, "--flags", "not-need-init,startup-clear"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tcti = "swtpm:host=127.0.0.1,port=%d" % port
        if wait_for(lambda: port_answers(port), 20):
            subprocess.run(["tpm2_dictionarylockout", "-T", tcti, "-s", "-n", "100", "-t", "1",
                            "-l", "1"], env=dict(os.environ, TSS2_LOG="all+none"), check=True,
                           stdout=subprocess.DEVNULL)
            return tpm, tcti
        tpm.kill()
        tpm.wait()
    return None, None


def tss_mappings(pid):
    with open("/proc/%d/maps" % pid) as f:
        return sorted({line.split()[-1] for line in f if "libtss2" in line})


def helpers_of(pid):
    """The app's TPM helpers still running or not yet reaped (the kernel keeps 15 bytes of a
    name)."""
    return [child for child, name in e2e_test.children_of(pid) if name == "pelmoran-tpm-he"]


def inner(binary):
    e2e_test.store_vault_address(os.environ["E2E_PORT"])
    state = os.environ["E2E_STATE"]
    keyring, up = start_keyring()
    tpm, tcti = start_swtpm(state)
    check(up, "the login keyring is the Secret Service's default collection, unlocked")
    check(tpm is not None, "swtpm started")
    os.environ["PELMORAN_TPM_TCTI"] = tcti
    needles = dict(memscan.forms("secret", SECRET), **memscan.forms("verifier", VERIFIER),
                   **memscan.forms("token", TOKEN))
    needles["auth"] = USAGE_AUTH
    needles["auth" + memscan.TAIL] = USAGE_AUTH[memscan.OVERWRITTEN:]
    measured = {"tss": []}

    def checkpoint(name):
        check(wait_for(lambda: os.path.exists(os.path.join(state, name + ".flag")), 90),
              "the vault page reached its checkpoint " + name)

    def go_on(name):
        with open(os.path.join(state, name + ".measured"), "w") as f:
            f.write("1")

    def places_at(app, name):
        """Where each needle lies now: the kept entry's one text, no more."""
        places = {}
        for needle, address, _ in memscan.scan(app.pid, needles):
            places.setdefault(needle.split(" ")[0], set()).add(address)
        measured[name] = {needle: len(addresses) for needle, addresses in places.items()}
        measured["tss"] += tss_mappings(app.pid)
        print("%s: %r" % (name, measured[name]))

    def phase(name):
        with open(os.path.join(state, "phase"), "w") as f:
            f.write(name)
        try:
            os.remove(os.path.join(state, "results.flag"))
        except OSError:
            pass

    try:
        # The keep: the key is made and the record saved by a task of its own, through the helper.
        phase("keep")
        app = e2e_test.subprocess.Popen([binary])
        try:
            checkpoint("kept")
            check(wait_for(lambda: os.path.exists(os.path.join(os.environ["HOME"], RECORD))
                           and not helpers_of(app.pid), 120),
                  "the keep task saved the record and its helper is gone")
            time.sleep(1)
            places_at(app, "kept")
            go_on("kept")
            check(wait_for(EndpointVaultFile.results_arrived, 60), "the vault page kept")
        finally:
            stop(app)

        # A new start: the take goes to the TPM.
        phase("take")
        app = e2e_test.subprocess.Popen([binary])
        try:
            checkpoint("taken")
            check(not helpers_of(app.pid), "no helper outlives its take")
            places_at(app, "taken")
            go_on("taken")
            checkpoint("forged")
            reset_peak(app.pid)
            before = peak_kib(app.pid)
            go_on("forged")
            check(wait_for(EndpointVaultFile.results_arrived, 120), "the vault page ran its calls")
            measured["growth"] = peak_kib(app.pid) - before
            print("peak memory: %d KiB before the forged events, grew by %d KiB" %
                  (before, measured["growth"]))
            time.sleep(1)
            check(app.poll() is None, "the app still runs")
            measured["tss"] += tss_mappings(app.pid)
            with open(os.path.join(state, "growth.json"), "w") as f:
                json.dump(measured, f)
            started = time.monotonic()
            found = memscan.record(app.pid, needles, state)
            print("memory scan: %.1f s, %d found" % (time.monotonic() - started, len(found)))
        finally:
            stop(app)
    finally:
        for process in (tpm, keyring):
            if process:
                process.terminate()
                process.wait()
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2]))
    sys.exit(outer(os.path.abspath(sys.argv[1])))
