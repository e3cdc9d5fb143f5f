#!/usr/bin/python3
"""The vault key that the phone delivers does not outlive a lock by the app's own roads: after a
phone grant, "Lock now" in the tray and a close of the window to the tray each end it, for a
"proxTake" that the page began before the lock and for one it sends after it, well within the
key's 30 s. With no lock in between, the page still collects the key, before the roads and after.
Nor does a pairing attempt: "Lock now" while the page shows the code that the phone agreed to
ends it, so that a "proxPairConfirm" begun before the lock and one sent after it get no key and
the PC stays unpaired; the phone gets no answer to its payload. Nor does a pairing that the app
made for a confirmation whose answer the page never took: the page's lock comes after the app has
answered and before the page has the answer, the page gets the answer of a confirmation after a
lock, and the PC is unpaired again.

Usage: prox_lock_test.py BINARY PHONE BLUEZ_TEMPLATE

The setting of prox_pairing_test.py: the product binary, a TLS test vault on loopback, BlueZ's and
logind's stand-ins on a private system bus, the simulated phone as a process, a login keyring for
the pairing. Each grant is the phone's answer to the PC's unlock request after the phone went away
(which locks the page and the session), the session was unlocked and the phone came back.

The app answers a confirmation on its main thread, where the lock flow runs too: no road of the
app's own lands between the answer and the page's taking it, so the page gives that lock itself, a
lock event dispatched just after its fetch() began, which the bridge counts in the page's order as
it counts the app's.

The take begun before the lock calls fetch() with a body the page has not finished: the page
finishes it once its lock event has come, so the take reaches the app only after the lock, yet in
the page's order it began before it. The test locks when the page asks it to, by the road named:
"Lock now" through the tray's exported menu, or the window closed as a window manager closes it,
with the page answering the close that it stays in the tray. Before each grant the page has its
window shown again, as a user would open it from the tray.
"""

import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
from downloads_lock_test import close_window  # noqa: E402
from e2e_test import Sandbox, check, click_tray_item, visible_windows, wait_for  # noqa: E402
from endpoint_test import EndpointVaultFile  # noqa: E402
from prox_ops_test import PROX_CALLS, ProxPageVault  # noqa: E402
from prox_pairing_test import app_with_keyring, lock_calls, run_with_phone  # noqa: E402

ACCOUNT = "5b3c2a1d-0e9f-4a8b-9c7d-6e5f4a3b2c1d"
ROADS = ("now", "close")

PAGE = r"""<!doctype html><html><head><title>Pelmoran</title></head><body><h1>Test vault</h1>
<script>
PROX_CALLS
const seen = {lock: 0, prox: 0};
// The page locks itself on every lock, keeping its state, and stays in the tray on a close.
window.addEventListener("pelmoran-desktop-lock", (e) => { seen.lock++; e.preventDefault(); });
window.addEventListener("pelmoran-desktop-prox", () => { seen.prox++; });
window.addEventListener("pelmoran-desktop-close", (e) => { e.detail.quit = false; });
const parsed = (answer) => { try { return JSON.parse(answer.body); } catch (e) { return {}; } };
const post = async (path, body) => (await fetch(path, {method: "POST", body})).text();
const phone = (command) => post("/phone", command);
async function until(ready, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await ready();
    if (value || Date.now() >= deadline) return value;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}
const take = JSON.stringify({op: "proxTake", accountId: "ACCOUNT"});
// A prox op whose fetch is called now and whose body is finished by `finish()`.
function finishedLater(body) {
  let finish;
  const stream = new ReadableStream({start(controller) {
    finish = () => { controller.enqueue(new TextEncoder().encode(body)); controller.close(); };
  }});
  const answer = fetch(endpoint, {method: "POST", body: stream, duplex: "half"}).then(
      async (response) => ({status: response.status, body: await response.text()}),
      (e) => ({error: String(e)}));
  return {finish, answer};
}
// The page says it is unlocked, as it is once the user has unlocked it; the phone goes away,
// which locks the page and the session; the session is unlocked, the phone comes back and grants
// the unlock, and the page is told. Resolves to when it was told. The cycle runs again when the
// page was not told, so that the failure shows what both saw: a grant lost once was the automatic
// baseline, taken at the phone's first near reading after it came back, forgetting the away
// lock's arming.
async function grant(log) {
  log.cycles = 0;
  do {
    ++log.cycles;
    log.shown = await post("/act", "open");
    log.unlocked = (await op("proxVaultState", {unlocked: true})).body;
    const locks = seen.lock, prox = seen.prox;
    log.away = await phone("away");
    log.awayLock = await until(() => seen.lock > locks, 90000);
    log.sessionUnlocked = await post("/unlock-session", "");
    log.near = await phone("near");
    log.told = await until(() => seen.prox > prox, 45000);
    log.grants = await phone("grants");
    log.tries = (log.tries || []).concat([{away: log.away, awayLock: log.awayLock,
        sessionUnlocked: log.sessionUnlocked, near: log.near, told: log.told, grants: log.grants,
        status: (await op("proxStatus")).body}]);
  } while (!log.told && log.cycles < 2);
  return Date.now();
}
// Locks by `road` and resolves once the page's lock event has come.
async function lock(road) {
  const locks = seen.lock;
  const asked = await post("/act", road);
  return asked === "ok" && await until(() => seen.lock > locks, 30000);
}
async function run() {
  const r = {};
  r.fresh = await until(async () => {
    const a = await op("proxStatus");
    return a.status === 200 ? a : null;
  }, 60000);
  r.policies = await op("proxPolicies", {proximity: true, keepAwake: false, timeoutSecs: 10});
  r.vaultState = await op("proxVaultState", {unlocked: true});
  const agreed = () => until(async () => {
    const s = parsed(await op("proxPairStep"));
    return s.step === "failed" || (s.step === "code" && s.phoneAgreed === true) ? s : null;
  }, 60000);

  // "Lock now" while the page shows the code the phone agreed to: a confirm that the page began
  // before the lock and one it sends after it find no attempt, and nothing is paired.
  const lockedStart = await op("proxPairStart", {accountId: "ACCOUNT"});
  r.locked = {phone: await phone("pair " + parsed(lockedStart).qr), step: await agreed()};
  const confirming = finishedLater(JSON.stringify({op: "proxPairConfirm"}));
  r.locked.locked = await lock("now");
  confirming.finish();
  r.locked.begun = await confirming.answer;
  r.locked.after = await op("proxPairConfirm");
  r.locked.stepAfter = (await op("proxPairStep")).body;
  r.locked.status = (await op("proxStatus")).body;
  // The phone waits for the PC's answer to its payload, which never comes.
  r.locked.finish = await phone("finish");

  // The page locks once the app has the confirmation and before the page has its answer: the
  // answer is withheld, and the pairing made for it undone.
  const untakenStart = await op("proxPairStart", {accountId: "ACCOUNT"});
  r.untaken = {phone: await phone("pair " + parsed(untakenStart).qr), step: await agreed()};
  const untaken = op("proxPairConfirm");
  window.dispatchEvent(new CustomEvent("pelmoran-desktop-lock", {cancelable: true}));
  r.untaken.confirm = await untaken;
  r.untaken.status = (await op("proxStatus")).body;
  // The phone reads what the PC sent it before the undo, and finds no PC to keep a session with.
  r.untaken.finish = await phone("finish");

  const start = await op("proxPairStart", {accountId: "ACCOUNT"});
  r.phone = await phone("pair " + parsed(start).qr);
  r.step = await agreed();
  r.confirm = await op("proxPairConfirm");
  r.session = await phone("finish");
  r.near = await until(async () => parsed(await op("proxStatus")).state === "near", 90000);

  // No lock in between: the key is collected.
  r.before = {};
  await grant(r.before);
  r.before.take = await op("proxTake", {accountId: "ACCOUNT"});

  r.roads = [];
  for (const road of ROADS) {
    const begun = {road};
    const granted = await grant(begun);
    const early = finishedLater(take);
    begun.locked = await lock(road);
    early.finish();
    begun.take = await early.answer;
    begun.ms = Date.now() - granted;

    const after = {road};
    const given = await grant(after);
    after.locked = await lock(road);
    after.take = await op("proxTake", {accountId: "ACCOUNT"});
    after.ms = Date.now() - given;
    r.roads.push({begun, after});
  }

  // The phone's grants still reach the page after the roads.
  r.last = {};
  await grant(r.last);
  r.last.take = await op("proxTake", {accountId: "ACCOUNT"});
  r.unpair = await op("proxUnpair");
  await fetch("/results", {method: "POST", body: JSON.stringify(r)});
}
run();
</script></body></html>""".replace("ACCOUNT", ACCOUNT).replace("PROX_CALLS\n", PROX_CALLS).replace(
    "ROADS", json.dumps(list(ROADS)))


class ProxLockVault(ProxPageVault):
    page = PAGE
    results = []
    phone = None
    system_bus = None
    asks = 0
    session_locks = 0

    def post(self, path, body):
        if path == "/phone":
            self._send(ProxLockVault.phone.ask(body.decode()).encode(), "text/plain")
        elif path == "/unlock-session":
            # Once the phone's going away has locked the session: a lock event of the page may
            # have come from the lock before, and an unlock before the session's lock would
            # leave the session locked, where the phone's grant is refused.
            bus = ProxLockVault.system_bus
            locked = wait_for(lambda: lock_calls(bus) > ProxLockVault.session_locks, 60)
            ProxLockVault.session_locks = lock_calls(bus)
            e2e_test.subprocess.run(
                ["gdbus", "call", "--address", ProxLockVault.system_bus, "--dest",
                 "org.freedesktop.login1", "--object-path", "/org/freedesktop/login1/session/c1",
                 "--method", "org.freedesktop.login1.Session.Unlock"], capture_output=True,
                timeout=30)
            self._send(b"ok" if locked else b"the session was not locked", "text/plain")
        elif path == "/act":
            # The app runs in the inner process, which alone reaches its tray and its window: it
            # takes the ask from a file of its own and answers once it has acted.
            road = body.decode()
            ProxLockVault.asks += 1
            ask = os.path.join(os.environ["E2E_STATE_DIR"], "lock-%d" % ProxLockVault.asks)
            with open(ask + ".tmp", "w") as f:
                f.write(road)
            os.rename(ask + ".tmp", ask)
            done = wait_for(lambda: os.path.exists(ask + ".done"), 60)
            self._send(b"ok" if done and open(ask + ".done").read() == "ok" else b"failed",
                       "text/plain")
        else:
            return False
        return True


def outer(binary, phone_binary, template):
    with Sandbox(ProxLockVault) as sandbox:
        result, phone = run_with_phone(sandbox, ProxLockVault, binary, phone_binary, template,
                                       os.path.abspath(__file__))
        results = list(ProxLockVault.results)
        phone_log = list(phone.log)
    if result != 0:
        return result
    check(len(results) == 1, "the vault page reported its takes (phone: %r)" % phone_log)
    r = results[0]
    locked = r.get("locked") or {}
    not_ready = {"status": 200, "body": '{"error":"not_ready"}'}
    check(locked.get("phone", "").startswith("code ") and locked.get("step", {}).get("code") ==
          locked["phone"][5:] and locked.get("locked") is True,
          "the phone agreed to the code the page showed, then \"Lock now\" locked the page: %r"
          % locked)
    for when in ("begun", "after"):
        check(locked.get(when) == not_ready, "a proxPairConfirm %s \"Lock now\" finds no attempt "
              "and gets no key: %r" % ("begun before" if when == "begun" else "sent after",
                                       locked.get(when)))
    status = json.loads(locked.get("status") or "{}")
    check(locked.get("stepAfter") == '{"step":"none"}' and status.get("pairedWith") is None and
          status.get("settings") is None,
          "after the lock no attempt is left and the PC is not paired: %r" % locked)
    check(locked.get("finish") == "error pc payload",
          "the phone never got the PC's answer to its payload: %r" % locked.get("finish"))
    untaken = r.get("untaken") or {}
    check(untaken.get("phone", "").startswith("code ") and untaken.get("step", {}).get("code") ==
          untaken["phone"][5:], "the phone agreed to the code of the next attempt: %r" % untaken)
    check(untaken.get("confirm") == not_ready, "a confirmation answered before the page locked, "
          "whose answer came after the lock, gets no key: %r" % untaken.get("confirm"))
    status = json.loads(untaken.get("status") or "{}")
    check(status.get("pairedWith") is None and status.get("settings") is None,
          "the pairing made for the withheld answer is undone: %r" % untaken)
    check(r.get("near") is True and json.loads(r["confirm"]["body"]).get("secret"),
          "the phone paired and is near: %r" % {k: r.get(k) for k in ("step", "confirm", "near")})
    key = json.loads(r["confirm"]["body"])["secret"]
    given = {"status": 200, "body": '{"secret":"%s"}' % key}
    none = {"status": 200, "body": '{"result":"none"}'}

    def granted(log, what):
        check(log.get("shown") == "ok" and log.get("awayLock") is True and
              log.get("sessionUnlocked") == "ok" and log.get("told") is True and
              log.get("cycles") == 1,
              "%s: the phone went away, which locked the page, came back and granted: %r"
              % (what, log))

    granted(r["before"], "before the roads")
    check(r["before"]["take"] == given, "with no lock in between the page collects the key: %r"
          % r["before"]["take"])
    check([x["begun"]["road"] for x in r["roads"]] == list(ROADS),
          "every road ran: %r" % r["roads"])
    for x in r["roads"]:
        for when, log in (("begun before", x["begun"]), ("sent after", x["after"])):
            what = "a proxTake %s %s" % (when, "\"Lock now\"" if log["road"] == "now" else
                                         "a close to the tray")
            granted(log, what)
            check(log.get("locked") is True, "%s: the page got its lock event" % what)
            print("%s: answered %d ms after the grant" % (what, log["ms"]), flush=True)
            check(log["ms"] < 30000, "%s: within the key's 30 s" % what)
            check(log["take"] == none, "%s gets no key: %r" % (what, log["take"]))
    granted(r["last"], "after the roads")
    check(r["last"]["take"] == given, "after the roads a grant with no lock in between still "
          "reaches the page: %r" % r["last"]["take"])
    check(r.get("unpair") == {"status": 200, "body": "{}"}, "the phone is unpaired")
    print("prox lock e2e: passed")
    return 0


def serve_locks(app, vault, stopped):
    """Locks by the road the page asks for, or shows the window again ("open"), one ask at a
    time, until `stopped` is set."""
    state = os.environ["E2E_STATE"]
    n = 0
    while not stopped.is_set():
        ask = os.path.join(state, "lock-%d" % (n + 1))
        if not wait_for(lambda: stopped.is_set() or os.path.exists(ask), 600) or stopped.is_set():
            return
        n += 1
        with open(ask) as f:
            road = f.read()
        done = False
        if road == "now":
            done = click_tray_item(app.pid, "Lock now")
        elif road == "open":
            # The page goes on as a user would: with its window shown again after a close.
            if vault not in visible_windows():
                click_tray_item(app.pid, "Open Pelmoran")
            done = wait_for(lambda: vault in visible_windows(), 15)
        elif road == "close":
            close_window(vault)
            done = wait_for(lambda: vault not in visible_windows(), 15)
        with open(ask + ".done", "w") as f:
            f.write("ok" if done else "failed")


def inner(binary):
    stopped = threading.Event()
    server = None
    with app_with_keyring(binary) as app:
        try:
            windows = wait_for(visible_windows, 60)
            check(len(windows) == 1, "the vault window shows")
            server = threading.Thread(target=serve_locks, args=(app, windows[0], stopped))
            server.start()
            check(wait_for(EndpointVaultFile.results_arrived, 420), "the vault page ran its takes")
            check(app.poll() is None, "the app still runs")
        finally:
            stopped.set()
            if server:
                server.join(timeout=30)
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2]))
    sys.exit(outer(*(os.path.abspath(a) for a in sys.argv[1:4])))
