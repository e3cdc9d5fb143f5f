#!/usr/bin/python3
"""A page that takes its secret as the session locks: in each round its loops send right-PIN
takes back to back until its lock event arrives, and it cancels the lock (in one round of three
from a capturing listener its head added, which stops the listeners after it; in another it has
replaced window.dispatchEvent with one that never dispatches the lock event and tells the app
that the page locked, which the app's lock script, run in the bridge's world, does not call). No
take whose fetch began before the event may resolve with a secret after it; takes answered
before the event do get the secret (the race is live), and a take sent after the event is served. Last, the page
forges the shim's events for a take it began before the lock: the stamp it had stands.

Usage: lock_order_test.py BINARY

Runs in the end-to-end setting of e2e_test.py: the product binary, a TLS test vault on loopback,
a private Xvfb, private buses with a mock logind and a temporary HOME. No TPM: the keep lasts
while the app runs, which is all a take needs.
"""

import json
import os
import random
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_test import Sandbox, check  # noqa: E402
from endpoint_test import run_vault_page  # noqa: E402
from prox_ops_test import ProxPageVault  # noqa: E402

ROUNDS = 30
LOOPS = 4
SECRET = "lock-order-secret"

PAGE = r"""<!doctype html><html><head><title>Pelmoran</title>
<script>
// As early as a page can listen: a capturing listener at the window from the head. In rounds of
// the second kind it handles the lock itself and stops every listener after it, so that nothing
// that comes after it could count the lock before the page's handler ran.
let locked = false;
let round = 0;
window.addEventListener("pelmoran-desktop-lock", (event) => {
  if (round % 3 !== 1) return;
  locked = true;
  event.preventDefault();
  event.stopImmediatePropagation();
}, true);
</script></head><body><h1>Test vault</h1>
<script>
const secret = SECRET_JSON;
const take = JSON.stringify({op: "take", accountId: "acct-l", verifier: "right-pin"});
const endpoint = "/app/__desktop/quick-unlock";
window.addEventListener("pelmoran-desktop-lock", (event) => {
  locked = true;
  event.preventDefault();
});
async function loop(out) {
  while (!locked) {
    // Begun before the lock event: the fetch is called while `locked` is false.
    const response = await fetch(endpoint, {method: "POST", body: take});
    // This runs in the task that resolved the fetch, before any later task (the lock's) can.
    const late = locked;
    const text = await response.text();
    out.push({late, secret: text.includes(secret), text});
  }
}
async function run() {
  const r = {rounds: [], replacedCalled: false};
  const keep = await fetch(endpoint, {method: "POST", body: JSON.stringify(
      {op: "keep", accountId: "acct-l", secret, verifier: "right-pin"})});
  r.keep = await keep.text();
  for (let n = 0; n < ROUNDS; ++n) {
    round = n;
    locked = false;
    const out = [];
    // In rounds of the third kind a lock script run in the page's world would never dispatch
    // the event, so the bridge would not count it, and the page would still be taken as locked.
    if (n % 3 === 2) {
      window.dispatchEvent = function dispatchEvent(event) {
        if (event && event.type === "pelmoran-desktop-lock") {
          r.replacedCalled = true;
          locked = true;
          return false;
        }
        return EventTarget.prototype.dispatchEvent.call(this, event);
      };
    }
    await fetch("/lock-soon", {method: "POST"});
    const loops = [];
    for (let i = 0; i < LOOPS; ++i) loops.push(loop(out));
    await Promise.all(loops);
    delete window.dispatchEvent;
    const after = await (await fetch(endpoint, {method: "POST", body: take})).text();
    r.rounds.push({
      early: out.filter((t) => !t.late && t.secret).length,
      lateSecrets: out.filter((t) => t.late && t.secret).length,
      lateTexts: out.filter((t) => t.late).map((t) => t.text.replace(secret, "SECRET")),
      afterHasSecret: after.includes(secret),
    });
  }
  r.forged = await forge(secret);
  await fetch("/results", {method: "POST", body: JSON.stringify(r)});
}
// The page's own script forges the shim's events, as a buggy or hostile one could, to get the
// secret of a take it began before the lock. Last, as its ids stop the shim's for this document.
async function forge(secret) {
  const url = location.origin + endpoint;
  const begin = (id) => window.dispatchEvent(
      new CustomEvent("pelmoran-endpoint-begin", {detail: String(id)}));
  const send = (id) => new Promise((resolve) => {
    const listen = (event) => {
      const reply = JSON.parse(event.detail);
      if (reply.id !== id) return;
      document.removeEventListener("pelmoran-endpoint-reply", listen);
      const text = reply.ok ? String.fromCharCode(...reply.body) : "refused";
      resolve(text.replace(secret, "SECRET"));
    };
    document.addEventListener("pelmoran-endpoint-reply", listen);
    document.dispatchEvent(new CustomEvent("pelmoran-endpoint-request",
        {detail: JSON.stringify({id, uri: url, method: "POST", body: take})}));
  });
  const base = 1000000;
  locked = false;
  begin(base + 1);
  await fetch("/lock-soon", {method: "POST"});
  for (let i = 0; i < 500 && !locked; ++i) await new Promise((go) => setTimeout(go, 20));
  const out = {locked};
  begin(base + 1);  // begun again after the lock: the first stamp stands
  out.begunBefore = await send(base + 1);
  out.again = await send(base + 1);
  out.neverBegun = await send(base + 2);
  begin(base + 3);
  out.begunAfter = await send(base + 3);
  begin(5);  // below the ids begun so far
  out.below = await send(5);
  return out;
}
run();
</script></body></html>""".replace("SECRET_JSON", json.dumps(SECRET)).replace(
    "ROUNDS", str(ROUNDS)).replace("LOOPS", str(LOOPS))


class LockOrderVault(ProxPageVault):
    page = PAGE
    results = []
    system_bus = None

    def post(self, path, body):
        if path != "/lock-soon":
            return False
        # The session locks a little later, while the page's takes are under way.
        delay = random.uniform(0.05, 0.4)

        def lock():
            time.sleep(delay)
            subprocess.run(["gdbus", "call", "--address", LockOrderVault.system_bus, "--dest",
                            "org.freedesktop.login1", "--object-path",
                            "/org/freedesktop/login1/session/c1", "--method",
                            "org.freedesktop.login1.Session.Lock"], capture_output=True,
                           timeout=30)
        threading.Thread(target=lock, daemon=True).start()
        self._send(b"ok", "text/plain")
        return True


def outer(binary):
    seed = int(os.environ.get("LOCK_ORDER_SEED", str(int(time.time()))))
    random.seed(seed)
    print("seed %d" % seed, flush=True)
    with Sandbox(LockOrderVault) as sandbox:
        LockOrderVault.system_bus = sandbox.system_bus
        result = sandbox.run(os.path.abspath(__file__), binary, timeout=150)
        results = list(LockOrderVault.results)
    if result != 0:
        return result
    check(len(results) == 1, "the page reported its rounds")
    r = results[0]
    check(r["keep"] == '{"lasts":"running"}' or r["keep"] == '{"lasts":"app"}',
          "the secret is kept: %r" % r["keep"])
    rounds = r["rounds"]
    check(len(rounds) == ROUNDS, "%d rounds ran: %d" % (ROUNDS, len(rounds)))
    early = sum(x["early"] for x in rounds)
    late = sum(len(x["lateTexts"]) for x in rounds)
    print("measured: %d takes answered with the secret before the lock event, %d resolved after "
          "it" % (early, late), flush=True)
    broken = [(n, x["lateSecrets"]) for n, x in enumerate(rounds) if x["lateSecrets"]]
    check(broken == [], "no take begun before the lock event resolves with a secret after it "
          "(round, secrets): %r" % broken)
    check(r["replacedCalled"] is False, "the lock script never calls the page's own dispatchEvent")
    texts = {text for x in rounds for text in x["lateTexts"]}
    check(texts <= {'{"gone":true,"locked":true}'}, "what they get instead: %r" % texts)
    live = [n for n, x in enumerate(rounds) if x["early"] > 0 and x["lateTexts"]]
    check(len(live) * 2 >= ROUNDS,
          "in most rounds takes got the secret before the lock and others were in flight when it "
          "came (the race is live): %d of %d" % (len(live), ROUNDS))
    check(all(x["afterHasSecret"] for x in rounds), "a take sent after the lock is served")
    forged = dict(r["forged"])
    check('"secret":"SECRET"' in forged.pop("begunAfter"), "a forged take begun after the lock is "
          "served: %r" % r["forged"])
    expected = {"locked": True, "begunBefore": '{"gone":true,"locked":true}', "again": "refused",
                "neverBegun": "refused", "below": "refused"}
    check(forged == expected, "the page's forged events get no secret of a take begun before the "
          "lock, whatever they begin after it: %r" % r["forged"])
    print("lock order e2e: passed")
    return 0


def inner(binary):
    return run_vault_page(binary, "the page ran its rounds")


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2]))
    sys.exit(outer(os.path.abspath(sys.argv[1])))
