#!/usr/bin/python3
"""End-to-end test of the prox ops: the test vault's page (TLS on loopback, see e2e_test.py) calls
the desktop endpoint of the product binary with them.

Usage: prox_ops_test.py BINARY

Phone nearby is held back at its start: logind's stand-in is stopped before the app starts, so
the phone-nearby thread waits on its questions to logind (up to three time-outs of 5 s; the whole
system bus cannot be stopped, the web engine needs it to load the page). The page first sees
"starting", then asks the test vault to let logind go on, and waits for Phone nearby to answer. No Bluetooth adapter exists here, so
the PC cannot serve as a peripheral.
"""

import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_test import Sandbox, check  # noqa: E402
from endpoint_test import EndpointVault, run_vault_page  # noqa: E402

PC_NAME = "E2E-DESK"
ACCOUNT = "0f8e4b1c-2d3a-4e5f-8a9b-0c1d2e3f4a5b"

# The page's calls of the desktop endpoint: `op` sends one prox op and resolves to its answer.
PROX_CALLS = r"""const endpoint = "/app/__desktop/quick-unlock";
async function call(body) {
  try {
    const response = await fetch(endpoint, {method: "POST", body});
    return {status: response.status, body: await response.text()};
  } catch (e) { return {error: String(e)}; }
}
const op = (name, fields) => call(JSON.stringify(Object.assign({op: name}, fields || {})));
"""

PAGE = r"""<!doctype html><html><head><title>Pelmoran</title></head><body><h1>Test vault</h1>
<script>
PROX_CALLS
async function run() {
  const r = {};
  r.starting = await op("proxStatus");
  r.startingPair = await op("proxPairStart", {accountId: "ACCOUNT"});
  r.earlyVaultState = await op("proxVaultState", {unlocked: false});
  r.startingRefused = await call('{"op":"proxStatus","extra":1}');
  await fetch("/resume", {method: "POST"});
  const deadline = Date.now() + 60000;
  do {
    r.fresh = await op("proxStatus");
    if (r.fresh.status !== 503) break;
    await new Promise((resolve) => setTimeout(resolve, 200));
  } while (Date.now() < deadline);
  r.pairStart = await op("proxPairStart", {accountId: "ACCOUNT"});
  r.pairStep = await op("proxPairStep");
  r.pairConfirm = await op("proxPairConfirm");
  r.set = await op("proxSet", {marginDb: 7});
  r.policies = await op("proxPolicies", {proximity: true, keepAwake: false, timeoutSecs: 60});
  r.vaultState = await op("proxVaultState", {unlocked: true, fullUnlockAt: 1800000000});
  r.take = await op("proxTake", {accountId: "ACCOUNT"});
  r.events = await op("proxEventsTake");
  r.unpair = await op("proxUnpair");
  r.arrayForm = await call('["proxStatus"]');
  r.trailing = await call('{"op":"proxStatus"} {}');
  r.badType = await call('{"op":"proxSet","marginDb":256}');
  r.repeated = await call('{"op":"proxTake","accountId":"ACCOUNT","accountId":"ACCOUNT"}');
  await fetch("/results", {method: "POST", body: JSON.stringify(r)});
}
run();
</script></body></html>""".replace("ACCOUNT", ACCOUNT).replace("PROX_CALLS\n", PROX_CALLS)


class ProxPageVault(EndpointVault):
    """Serves `page` at /app/ and keeps what the page posts to /results; `post` answers the other
    posts of a subclass, True when it did."""
    page = ""
    results = []

    def do_GET(self):
        if self.path == "/app/":
            self._send(self.page.encode())
        else:
            self.send_error(404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        if self.path == "/results":
            type(self).results.append(json.loads(body))
            with open(os.path.join(os.environ["E2E_STATE_DIR"], "results.json"), "wb") as f:
                f.write(body)
            with open(os.path.join(os.environ["E2E_STATE_DIR"], "results.flag"), "w") as f:
                f.write("1")
            self._send(b"ok", "text/plain")
        elif not self.post(self.path, body):
            self.send_error(404)

    def post(self, path, body):
        return False


class ProxVault(ProxPageVault):
    page = PAGE
    results = []
    logind_pid = None

    def post(self, path, body):
        if path != "/resume":
            return False
        os.kill(ProxVault.logind_pid, signal.SIGCONT)
        self._send(b"ok", "text/plain")
        return True


FRESH_STATUS = (
    '{"keepAwake":false,"linked":false,"note":"no_peripheral_role",'
    '"noteText":"This PC\'s Bluetooth can\'t do this. A USB Bluetooth 5 adapter fixes it.",'
    '"pairedWith":null,"paused":false,"settings":null,"signal":null,"state":"off"}')


def outer(binary):
    with Sandbox(ProxVault) as sandbox:
        sandbox.env["COMPUTERNAME"] = PC_NAME
        # logind's stand-in: the phone-nearby thread asks it for the session's lock state at start.
        ProxVault.logind_pid = sandbox.logind[0].pid
        os.kill(ProxVault.logind_pid, signal.SIGSTOP)
        try:
            result = sandbox.run(os.path.abspath(__file__), binary)
        finally:
            os.kill(ProxVault.logind_pid, signal.SIGCONT)
        results = list(ProxVault.results)
        with open(os.path.join(sandbox.tmp, "home", ".config", "com.pelmoran.desktop",
                               "settings.json")) as f:
            settings = json.load(f)
        port = sandbox.server.server_address[1]
    if result != 0:
        return result
    check(len(results) == 1, "the vault page reported its prox calls")
    r = results[0]

    def reply(name, status, body):
        check(r.get(name) == {"status": status, "body": body},
              "%s answers %d %s: %r" % (name, status, body, r.get(name)))

    starting = '{"error":"starting"}'
    refused = '{"error":"refused"}'
    reply("starting", 503, starting)
    reply("startingPair", 503, starting)
    reply("earlyVaultState", 200, "{}")
    reply("startingRefused", 400, refused)
    reply("fresh", 200, FRESH_STATUS)
    reply("pairStart", 200, '{"error":"no_peripheral_role"}')
    reply("pairStep", 200, '{"step":"none"}')
    reply("pairConfirm", 200, '{"error":"not_ready"}')
    reply("set", 200, '{"error":"not_paired"}')
    reply("policies", 200, "{}")
    reply("vaultState", 200, "{}")
    reply("take", 200, '{"result":"none"}')
    reply("events", 200, '{"events":[],"pcName":"%s"}' % PC_NAME)
    reply("unpair", 200, "{}")
    # The router takes only one object, with whitespace alone after it, for a prox request.
    reply("arrayForm", 400, '{"error":"bad request"}')
    reply("trailing", 400, '{"error":"bad request"}')
    reply("badType", 400, refused)
    reply("repeated", 400, refused)
    # The unpair's settings write-back keeps everything else of the file.
    check(settings.get("vault_address") == "https://127.0.0.1:%d" % port and
          settings.get("autostart_set") is True and settings.get("phone_nearby") is None,
          "the settings file keeps the rest: %r" % settings)
    print("prox ops e2e: passed")
    return 0


def inner(binary):
    return run_vault_page(binary, "the vault page ran its prox calls")


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2]))
    sys.exit(outer(os.path.abspath(sys.argv[1])))
