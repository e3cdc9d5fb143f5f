#!/usr/bin/python3
"""End-to-end test of Phone nearby from the vault page: the test vault's page (TLS on loopback, see
e2e_test.py) pairs a phone through the desktop endpoint of the product binary, collects the vault
key the phone delivers, sees the lock when the phone goes away, and unpairs.

Usage: prox_pairing_test.py BINARY PHONE BLUEZ_TEMPLATE

BlueZ's stand-in (the template, on python3-dbusmock) serves one adapter on the private system bus
beside logind's stand-in, with a keyboard connected before the phone that never subscribes. PHONE
is the simulated phone as a process (tests/phone/phone_process.cpp), the central on the far side
of that stand-in; the page drives it through the test vault, which passes each command on and
answers with the phone's reply. The phone never sees the page: it
learns the pairing link as a user's camera would, and shows its code as a phone's screen would.
"""

import contextlib
import json
import os
import re
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
import memscan  # noqa: E402
from e2e_test import Sandbox, check, stop, wait_for  # noqa: E402
from endpoint_test import EndpointVaultFile  # noqa: E402
from prox_ops_test import PROX_CALLS, ProxPageVault  # noqa: E402

PC_NAME = "E2E-DESK"
ACCOUNT = "0f8e4b1c-2d3a-4e5f-8a9b-0c1d2e3f4a5b"
PHONE_NAME = "Pixel of Ada"
KEYBOARD = "11:22:33:44:55:66"
# Past the away time of the page's policy (10 s), so that a phone no longer served would be locked.
HOLD_MS = 11000

PAGE = r"""<!doctype html><html><head><title>Pelmoran</title></head><body><h1>Test vault</h1>
<script>
PROX_CALLS
const seen = {lock: 0, prox: 0};
// The page keeps its state through a lock, so that one run sees the whole story.
window.addEventListener("pelmoran-desktop-lock", (e) => { seen.lock++; e.preventDefault(); });
window.addEventListener("pelmoran-desktop-prox", () => { seen.prox++; });
const parsed = (answer) => { try { return JSON.parse(answer.body); } catch (e) { return {}; } };
async function phone(command) {
  const response = await fetch("/phone", {method: "POST", body: command});
  return await response.text();
}
async function lockCalls() {
  const response = await fetch("/lock-calls", {method: "POST"});
  return Number(await response.text());
}
async function until(ready, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await ready();
    if (value || Date.now() >= deadline) return value;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}
// Polls proxPairStep until the phone has agreed or the attempt failed.
async function agreed() {
  let last = null;
  await until(async () => {
    last = await op("proxPairStep");
    const s = parsed(last);
    return s.step === "failed" || (s.step === "code" && s.phoneAgreed === true);
  }, 60000);
  return last;
}
async function run() {
  const r = {};
  r.fresh = await until(async () => {
    const a = await op("proxStatus");
    return a.status === 200 ? a : null;
  }, 60000);
  r.policies = await op("proxPolicies", {proximity: true, keepAwake: false, timeoutSecs: 10});
  r.vaultState = await op("proxVaultState", {unlocked: true});

  // A phone whose payload does not open: its code is shown, the confirm fails. A tablet in reach
  // wrote before it and stays, never subscribing.
  r.badStart = await op("proxPairStart", {accountId: "ACCOUNT"});
  r.tabletWrote = await phone("tablet write");
  r.badPhone = await phone("pairbad " + parsed(r.badStart).qr);
  r.badStep = await agreed();
  r.badConfirm = await op("proxPairConfirm");
  r.badAfter = await op("proxPairStep");

  // The phone pairs: the code it shows is the one the page shows. The tablet subscribes too, and
  // writes a byte between the phone's subscription and its handoff.
  r.pairStart = await op("proxPairStart", {accountId: "ACCOUNT"});
  r.waiting = await op("proxPairStep");
  r.tabletSubscribed = await phone("tablet subscribe");
  r.phone = await phone("pairbeside " + parsed(r.pairStart).qr);
  r.step = await agreed();
  r.confirm = await op("proxPairConfirm");
  r.phoneSession = await phone("finish");
  r.near = await until(async () => {
    const a = await op("proxStatus");
    return parsed(a).state === "near" ? a : null;
  }, 90000);

  // The phone goes away: the PC locks the vault page.
  r.away = await phone("away");
  r.lockSeen = await until(async () => seen.lock > 0, 90000);
  r.gone = await op("proxStatus");
  r.takeWhileLocked = await op("proxTake", {accountId: "ACCOUNT"});
  // Meanwhile the phone bonds, moving to its identity address, leaves, and comes back
  // subscribing anew: the PC takes it by its answer to the next hello.
  r.left = await phone("leave");
  r.returned = await phone("back");

  // The user unlocks the session; the phone comes back and grants the unlock, the page is told
  // and takes the vault key, once.
  await fetch("/unlock-session", {method: "POST"});
  r.back = await phone("near");
  r.proxSeen = await until(async () => seen.prox > 0, 90000);
  r.take = await op("proxTake", {accountId: "ACCOUNT"});
  r.takeAgain = await op("proxTake", {accountId: "ACCOUNT"});
  r.grants = await phone("grants");
  r.events = await op("proxEventsTake");

  // The phone's LE link is replaced under a classic link that keeps it connected, so BlueZ says
  // nothing: at the same MTU, at 23, and at the same MTU again with the tablet writing a copy of
  // the phone's answer to the PC's hello before the phone does. Each time the phone waits for a
  // hello on the new link and then answers a probe; then it is held in reach past the away time.
  r.locksBefore = await lockCalls();
  r.pageLocksBefore = seen.lock;
  const relinkStart = Date.now();
  r.relinks = [];
  for (const how of ["185", "23", "185 stranger"]) {
    const started = Date.now();
    const done = await phone("relink " + how);
    const link = await until(async () => {
      const counts = await phone("link");
      return / probes [1-9]/.test(counts) ? counts : null;
    }, 30000);
    r.relinks.push({how, done, link: link || await phone("link"), ms: Date.now() - started});
  }
  await new Promise((resolve) => setTimeout(resolve, HOLD_MS));
  r.held = await phone("link");
  r.heldStatus = await op("proxStatus");
  r.relinkMs = Date.now() - relinkStart;
  r.locksAfter = await lockCalls();
  r.pageLocksAfter = seen.lock;

  r.unpair = await op("proxUnpair");
  r.afterUnpair = await op("proxStatus");
  r.unpairEvents = await op("proxEventsTake");
  await fetch("/results", {method: "POST", body: JSON.stringify(r)});
}
run();
</script></body></html>""".replace("ACCOUNT", ACCOUNT).replace("PROX_CALLS\n", PROX_CALLS).replace(
    "HOLD_MS", str(HOLD_MS))


class Phone:
    """The phone process; one command at a time."""

    def __init__(self, binary, env):
        self.process = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         text=True, env=env)
        self.lock = threading.Lock()
        self.log = []

    def ask(self, command):
        with self.lock:
            self.process.stdin.write(command + "\n")
            self.process.stdin.flush()
            reply = self.process.stdout.readline().strip() or "error no reply"
            self.log.append((command.split(" ")[0], reply))
            return reply

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class PairingVault(ProxPageVault):
    page = PAGE
    results = []
    phone = None
    system_bus = None

    def post(self, path, body):
        if path == "/phone":
            self._send(PairingVault.phone.ask(body.decode()).encode(), "text/plain")
        elif path == "/unlock-session":
            subprocess.run(["gdbus", "call", "--address", PairingVault.system_bus, "--dest",
                            "org.freedesktop.login1", "--object-path",
                            "/org/freedesktop/login1/session/c1", "--method",
                            "org.freedesktop.login1.Session.Unlock"], capture_output=True)
            self._send(b"ok", "text/plain")
        elif path == "/lock-calls":
            self._send(str(lock_calls(PairingVault.system_bus)).encode(), "text/plain")
        else:
            return False
        return True


def lock_calls(address):
    """How many times logind's stand-in was asked to lock the session; -1 when it does not say."""
    calls = subprocess.run(
        ["gdbus", "call", "--address", address, "--dest", "org.freedesktop.login1",
         "--object-path", "/org/freedesktop/login1/session/c1", "--method",
         "org.freedesktop.DBus.Mock.GetCalls"], capture_output=True, text=True)
    if calls.returncode != 0:
        return -1
    return len(re.findall(r"'Lock'", calls.stdout))


def start_bluez(template, address):
    """BlueZ's stand-in on the private system bus, answering its control interface."""
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
    bluez = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--template", template,
                              "-p", json.dumps({"connected": [KEYBOARD]})],
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def answers():
        return subprocess.run(
            ["gdbus", "call", "--address", address, "--dest", "org.bluez", "--object-path",
             "/org/bluez/hci0", "--method", "org.pelmoran.MockBluez.State"],
            capture_output=True).returncode == 0

    return bluez, wait_for(answers, 30)


def run_with_phone(sandbox, vault, binary, phone_binary, template, script, timeout=480):
    """Runs `script` in the sandbox with BlueZ's stand-in and the phone process on its system bus,
    both stopped once it ends; `vault` learns the bus and the phone. Answers the run's result and
    the phone, whose log outlives it."""
    bluez, up = start_bluez(template, sandbox.system_bus)
    phone = None
    try:
        check(up, "BlueZ's stand-in answers on the system bus")
        vault.system_bus = sandbox.system_bus
        phone = Phone(phone_binary, dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=sandbox.system_bus))
        vault.phone = phone
        return sandbox.run(script, binary, timeout=timeout), phone
    finally:
        if phone:
            phone.close()
        bluez.terminate()
        bluez.wait()


def outer(binary, phone_binary, template):
    with Sandbox(PairingVault) as sandbox:
        sandbox.env["COMPUTERNAME"] = PC_NAME
        result, phone = run_with_phone(sandbox, PairingVault, binary, phone_binary, template,
                                       os.path.abspath(__file__))
        results = list(PairingVault.results)
        phone_log = list(phone.log)
        found = memscan.recorded(sandbox.tmp)
    if result != 0:
        return result
    check(len(results) == 1, "the vault page reported its prox calls (phone: %r)" % phone_log)
    r = results[0]

    def body(name):
        answer = r.get(name) or {}
        check(answer.get("status") == 200, "%s answers 200: %r" % (name, answer))
        return json.loads(answer["body"])

    def reply(name, expected):
        check(r.get(name) == {"status": 200, "body": expected},
              "%s answers %s: %r" % (name, expected, r.get(name)))

    # With BlueZ's adapter able to advertise, Phone nearby starts with no note.
    reply("fresh", '{"keepAwake":false,"linked":false,"note":null,"noteText":null,'
          '"pairedWith":null,"paused":false,"settings":null,"signal":null,"state":"off"}')
    reply("policies", "{}")
    reply("vaultState", "{}")

    # A phone whose sealed payload does not open.
    check(body("badStart").get("qr", "").startswith("pelmoran-pair:"),
          "proxPairStart answers the pairing link: %r" % r.get("badStart"))
    bad_code = r.get("badPhone", "")
    check(bad_code.startswith("code "), "the phone took the link and shows a code: %r" % bad_code)
    check(body("badStep") == {"code": bad_code[5:], "phoneAgreed": True, "step": "code"},
          "the page shows the phone's code: %r" % r.get("badStep"))
    check(r.get("tabletWrote") == "ok" and r.get("tabletSubscribed") == "ok",
          "the tablet wrote and subscribed: %r, %r" % (r.get("tabletWrote"),
                                                       r.get("tabletSubscribed")))
    reply("badConfirm", '{"error":"pairing: decrypt"}')
    reply("badAfter", '{"step":"failed","why":"decrypt"}')

    # The pairing.
    link = body("pairStart").get("qr", "")
    check(link.startswith("pelmoran-pair:A") and link != body("badStart")["qr"],
          "a new attempt answers a fresh link: %r" % link)
    reply("waiting", '{"step":"waiting"}')
    code = r.get("phone", "")
    check(code.startswith("code "), "the phone shows a code: %r" % code)
    check(body("step") == {"code": code[5:], "phoneAgreed": True, "step": "code"},
          "proxPairStep shows the phone's code, agreed: %r" % r.get("step"))
    confirm = body("confirm")
    secret = confirm.get("secret", "")
    check(sorted(confirm) == ["pairingId", "secret"] and len(secret) == 43 and
          len(confirm["pairingId"]) == 32 and
          all(c in "0123456789abcdef" for c in confirm["pairingId"]),
          "proxPairConfirm answers the pairing: %r" % r.get("confirm"))
    check(r.get("phoneSession") == "session",
          "the phone took the PC's answer and its session: %r" % r.get("phoneSession"))
    near = body("near")
    check(near.get("state") == "near" and near.get("linked") is True and
          near.get("pairedWith") == PHONE_NAME and
          near.get("settings") == {"baselineDbm": None, "farMarginDb": 25,
                                   "personalTimeoutSecs": None, "unlockApp": True,
                                   "unlockExtension": True},
          "proxStatus shows the paired phone near: %r" % r.get("near"))

    # Away, the lock, the phone's unlock and the take.
    check(r.get("lockSeen") is True, "the vault page got its lock event when the phone went away")
    check(body("gone").get("state") == "gone", "proxStatus says gone: %r" % r.get("gone"))
    reply("takeWhileLocked", '{"result":"none"}')
    check(r.get("left") == "ok" and r.get("returned") == "ok",
          "the phone left bonded and came back: %r, %r" % (r.get("left"), r.get("returned")))
    grants = r.get("grants", "")
    check(r.get("proxSeen") is True and grants.startswith("grants ") and int(grants[7:]) >= 1,
          "the phone granted the unlock and the page was told (%r)" % r.get("grants"))
    reply("take", '{"secret":"%s"}' % secret)
    reply("takeAgain", '{"result":"none"}')
    kinds = [e.get("kind") for e in body("events").get("events", [])]
    check("phone_paired" in kinds and "pc_locked_phone_away" in kinds and
          body("events").get("pcName") == PC_NAME,
          "proxEventsTake holds the pairing and the lock: %r" % r.get("events"))

    # The LE link replaced under a classic one: the phone is greeted again on each new link, the
    # PC's chunks fit that link from its hello on, a stranger's copy of the phone's answer does not
    # keep the session from the phone, and nothing locks.
    relinks = r.get("relinks") or []
    check([x.get("how") for x in relinks] == ["185", "23", "185 stranger"],
          "the page replaced the phone's LE link three times: %r" % relinks)
    for x in relinks:
        link = dict(zip(*[iter(x.get("link", "").split(" "))] * 2))
        mtu = int(x["how"].split(" ")[0])
        print("relink %s: %d ms, %s" % (x["how"], x["ms"], x["link"]))
        check(x.get("done") == "ok", "the phone's LE link was replaced (%s): %r" % (x["how"], x))
        check(link.get("hellos") == "1" and int(link.get("probes", "0")) >= 1 and
              link.get("broken") == "0" and 0 < int(link.get("maxchunk", "0")) <= mtu - 3,
              "after the relink (%s) the PC greeted the phone once, every chunk since fitted "
              "the link and the phone answered a probe: %r" % (x["how"], x["link"]))
    held = dict(zip(*[iter(r.get("held", "").split(" "))] * 2))
    print("held %d ms after the stranger's copy: %s; relinks took %d ms in all" %
          (HOLD_MS, r.get("held"), r.get("relinkMs", -1)))
    check(held.get("hellos") == "1" and int(held.get("probes", "0")) >= 2 and
          held.get("broken") == "0",
          "past the away time the phone kept its session through probes, with no new hello: %r"
          % r.get("held"))
    held_status = body("heldStatus")
    check(held_status.get("state") == "near" and held_status.get("linked") is True,
          "proxStatus still shows the phone near: %r" % r.get("heldStatus"))
    print("logind Lock calls: %r before the relinks, %r after; page lock events %r, %r" %
          (r.get("locksBefore"), r.get("locksAfter"), r.get("pageLocksBefore"),
           r.get("pageLocksAfter")))
    check(r.get("locksBefore", -1) >= 1 and r.get("locksAfter") == r.get("locksBefore") and
          r.get("pageLocksAfter") == r.get("pageLocksBefore"),
          "nothing locked while the phone's LE link was replaced")

    reply("unpair", "{}")
    after = body("afterUnpair")
    check(after.get("pairedWith") is None and after.get("settings") is None and
          after.get("state") == "off", "after the unpair nothing is paired: %r" % after)
    check([e.get("kind") for e in body("unpairEvents").get("events", [])] == ["phone_unpaired"],
          "the unpair is recorded: %r" % r.get("unpairEvents"))
    check(found == [], "after the unpair the app holds no copy of the vault key: %r" % found)
    print("prox pairing e2e: passed")
    return 0


def start_keyring():
    """A Secret Service on the private session bus, with an unlocked login keyring: the pairing
    record is sealed into it."""
    keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock",
                                "--components=secrets"], stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    keyring.stdin.write(b"e2e-keyring-password")
    keyring.stdin.close()

    # A call to the service's name before this daemon owns it would have the bus start another
    # one, whose login keyring stays locked; so nothing is sent there until it is this daemon's.
    def owned():
        owner = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method",
             "org.freedesktop.DBus.GetConnectionUnixProcessID", "org.freedesktop.secrets"],
            capture_output=True, text=True)
        return owner.returncode == 0 and owner.stdout.strip() == "(uint32 %d,)" % keyring.pid

    def secrets(path, method, *args):
        return subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
             path, "--method", method, *args], capture_output=True, text=True)

    def default_collection():
        alias = secrets("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias",
                        "default")
        path = re.search(r"objectpath '([^']+)'", alias.stdout)
        if alias.returncode != 0 or not path or path.group(1) == "/":
            return False
        locked = secrets(path.group(1), "org.freedesktop.DBus.Properties.Get",
                         "org.freedesktop.Secret.Collection", "Locked")
        return locked.returncode == 0 and "<false>" in locked.stdout

    return keyring, wait_for(owned, 60) and wait_for(default_collection, 30)


def store_key_items():
    """The keyring's items of the key that seals the app's stores, locked or not."""
    found = subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
         "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.SearchItems",
         "{'purpose': 'store-protection'}"], capture_output=True, text=True)
    return re.findall(r"objectpath '([^']+)'", found.stdout) if found.returncode == 0 else None


@contextlib.contextmanager
def app_with_keyring(binary):
    """The app against the test vault, with the login keyring it seals the pairing into; both
    stopped once the block ends."""
    e2e_test.store_vault_address(os.environ["E2E_PORT"])
    keyring, up = start_keyring()
    try:
        check(up, "the login keyring is the Secret Service's default collection, unlocked")
        app = subprocess.Popen([binary])
        try:
            yield app
        finally:
            stop(app)
    finally:
        keyring.terminate()
        keyring.wait()


def inner(binary):
    with app_with_keyring(binary) as app:
        done = wait_for(EndpointVaultFile.results_arrived, 420)
        check(done, "the vault page ran its prox calls")
        check(app.poll() is None, "the app still runs")
        # After the unpair, the pairing's vault key is nowhere in the app's memory.
        with open(os.path.join(os.environ["E2E_STATE"], "results.json")) as f:
            confirm = json.loads(json.load(f)["confirm"]["body"])
        memscan.record(app.pid, memscan.forms("vault key", confirm["secret"]),
                       os.environ["E2E_STATE"])
        stop(app)
        # The pairing was sealed under the user's key in the keyring; "--forget-pin" takes the
        # key with the files it sealed.
        items = store_key_items()
        check(items, "the app's key is in the keyring: %r" % items)
        done = subprocess.run([binary, "--forget-pin"], capture_output=True, timeout=60)
        check(done.returncode == 0, "--forget-pin ends with 0")
        items = store_key_items()
        check(items == [], "--forget-pin leaves no item of the key: %r" % items)
        check(b"keyring item" not in done.stderr,
              "--forget-pin says nothing of an item it took: %r" % done.stderr)
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2]))
    sys.exit(outer(*(os.path.abspath(a) for a in sys.argv[1:4])))
