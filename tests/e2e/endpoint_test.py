#!/usr/bin/python3
"""End-to-end test of the desktop endpoint in the vault window of the product binary.

Usage: endpoint_test.py BINARY

The test vault (TLS on loopback, throwaway CA, see e2e_test.py) serves a page that calls the
endpoint with each quick op and reports what it got, then tries every other route to the
endpoint's folder: XHR, a form, an image, an iframe, a fetch from a frame where the shim is not
injected, a worker, a service worker, a web socket, a beacon, a sandboxed (cross-origin) frame and
a navigation. Then every spelling that a server decodes into the folder (encoded characters in
either case, encoded slashes and backslashes, repeated slashes, dot segments, capitals, letters
that Unicode case-maps to the folder's, path parameters, trailing dots and spaces, the folder's
bare name, "%uXXXX" escapes) goes over each road a page has, redirects included, beside near
misses that must go through. The server logs every request it receives: nothing in
"/app/__desktop" may arrive, whatever the route.
"""

import ctypes
import ctypes.util
import json
import os
import random
import re
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
from e2e_test import Sandbox, check, stop, wait_for  # noqa: E402

SECRET = "S3cr3t-unlock-value"

PAGE = r"""<!doctype html><html><head><title>Pelmoran</title></head><body><h1>Test vault</h1>
<script>
const endpoint = "/app/__desktop/quick-unlock";
const SPELLINGS = SPELLINGS_JSON;
const RANDOM = RANDOM_JSON;
async function call(body, init, url) {
  try {
    const response = await fetch(url || endpoint,
        Object.assign({method: "POST", headers: {"Content-Type": "application/json"}, body}, init));
    return {status: response.status, reason: response.statusText,
            headers: Array.from(response.headers.entries()), body: await response.text()};
  } catch (e) { return {error: String(e)}; }
}
function settle(promise, ms) {
  return Promise.race([promise, new Promise((r) => setTimeout(() => r("timeout"), ms))]);
}
// Every spelling over every road a page has; the server tells which arrived.
async function roads() {
  let next = 0;
  const waits = new Map();
  const done = (id) => { const resolve = waits.get(id); waits.delete(id); if (resolve) resolve(); };
  const worker = new Worker(URL.createObjectURL(new Blob([
      "onmessage = (e) => fetch(e.data.url, {method: 'POST', body: 'SECRET'})" +
      ".then(() => postMessage(e.data.id), () => postMessage(e.data.id));"])));
  worker.onmessage = (e) => done(e.data);
  navigator.serviceWorker.addEventListener("message", (e) => done(e.data));
  const registration = await settle(navigator.serviceWorker.getRegistration("/app/"), 3000);
  const active = registration && registration.active;
  const waitFor = (post) => settle(new Promise((resolve) => {
    const id = "road-" + ++next;
    waits.set(id, resolve);
    post(id);
  }), 6000);
  const frame = (setup) => settle(new Promise((resolve) => {
    const sink = document.createElement("iframe");
    sink.name = "road-" + ++next;
    document.body.appendChild(sink);
    setTimeout(() => { sink.onload = resolve; setup(sink); }, 0);
  }), 20000);  // dozens of frames load at once: on a loaded machine one may take many seconds
  const via = {
    fetch: (url) => settle(fetch(url, {method: "POST", body: "SECRET"}).catch(() => 0), 6000),
    xhr: (url) => settle(new Promise((resolve) => {
      const x = new XMLHttpRequest();
      x.open("POST", url);
      x.onloadend = resolve;
      x.send("SECRET");
    }), 6000),
    beacon: (url) => navigator.sendBeacon(url, "SECRET"),
    worker: (url) => waitFor((id) => worker.postMessage({id, url})),
    serviceWorker: (url) => active ? waitFor((id) => active.postMessage({id, url})) : "none",
    form: (url) => frame((sink) => {
      const form = document.createElement("form");
      form.method = "POST";
      form.action = url;
      form.target = sink.name;
      form.innerHTML = '<input name="secret" value="SECRET">';
      document.body.appendChild(form);
      form.submit();
    }),
    iframe: (url) => frame((sink) => { sink.src = url; }),
    redirect: (url) => settle(fetch("/redirect?to=" + encodeURIComponent(url),
                                    {method: "POST", body: "SECRET"}).catch(() => 0), 6000),
  };
  const calls = [];
  SPELLINGS.forEach((path, n) => {
    for (const [road, send] of Object.entries(via)) {
      calls.push(send(location.origin + path + (path.includes("?") ? "&" : "?") +
                      "road=" + road + "&n=" + n));
    }
  });
  await Promise.all(calls);
  await new Promise((resolve) => setTimeout(resolve, 2000));
  return {serviceWorker: Boolean(active)};
}
async function run() {
  const r = {};
  r.shimInPage = typeof (window.webkit && window.webkit.messageHandlers &&
                         window.webkit.messageHandlers.pelmoranEndpoint);
  // Many at once from a fresh page: each is answered (the bridge has no key to start with).
  r.burst = await Promise.all(Array.from({length: 40}, () => settle(call('{"op":"hello"}'), 15000)));
  r.hello = await call('{"op":"hello"}');
  // Hundreds in a row: each is answered, byte for byte as the first.
  r.repeated = [];
  for (let i = 0; i < 400; i++) {
    const got = await settle(call('{"op":"hello"}'), 15000);
    if (JSON.stringify(got) !== JSON.stringify(r.hello)) r.repeated.push([i, got]);
  }
  r.about = await call('{"op":"about"}');
  r.peek = await call('{"op":"peek"}');
  r.keep = await call('{"op":"keep","accountId":"acct-1","secret":"SECRET","verifier":"pin-1"}');
  r.takeWrong = await call('{"op":"take","accountId":"acct-1","verifier":"pin-2"}');
  r.take = await call('{"op":"take","accountId":"acct-1","verifier":"pin-1"}');
  r.token = await call('{"op":"token","accountId":"acct-1","refreshToken":"rt"}');
  r.helloKeep = await call('{"op":"helloKeep","accountId":"acct-1","helloSecret":"h","refreshToken":"t"}');
  r.helloTake = await call('{"op":"helloTake","accountId":"acct-1"}');
  r.helloForget = await call('{"op":"helloForget","accountId":"acct-1"}');
  r.forget = await call('{"op":"forget"}');
  r.takeAfterForget = await call('{"op":"take","accountId":"acct-1","verifier":"pin-1"}');
  // Bytes cross to the host unchanged: a NUL is not whitespace, 0xFF is not UTF-8, and a secret
  // beyond ASCII comes back as it went.
  r.nul = await call(new TextEncoder().encode('{"op":"hello"}\u0000'));
  r.invalidUtf8 = await call(new Uint8Array([0x7b, 0x22, 0x6f, 0x70, 0x22, 0x3a, 0x22, 0xff, 0x22, 0x7d]));
  await call('{"op":"keep","accountId":"acct-2","secret":"p\u00e4\u20ac-\ud83d\ude00","verifier":"pin-1"}');
  r.utf8Take = await call('{"op":"take","accountId":"acct-2","verifier":"pin-1"}');
  // Bodies longer than what the bridge masks ahead, both ways: 500 control characters, each
  // written as an escape.
  r.longKeep = await call('{"op":"keep","accountId":"acct-3","secret":"' + "\\u0001".repeat(500) +
                          '","verifier":"pin-1"}');
  r.longTake = await call('{"op":"take","accountId":"acct-3","verifier":"pin-1"}');
  r.prox = await call('{"op":"proxStatus"}');
  r.proxUnknown = await call('{"op":"proxNothing"}');
  r.bad = await call('{"op":"nothing"}');
  r.empty = await call(undefined);
  r.oversized = await call('{"op":"hello"}' + " ".repeat(4096));
  r.absolute = await call('{"op":"hello"}', {}, location.origin + endpoint);
  r.requestObject = await (async () => {
    const response = await fetch(new Request(endpoint, {method: "POST", body: '{"op":"hello"}'}));
    return {status: response.status, body: await response.text()};
  })();
  // Requests elsewhere go on to the network untouched, their bodies unread.
  r.passThrough = await fetch(new Request("/app/echo", {method: "POST", body: "kept body"}))
      .then((x) => x.text(), (e) => "error " + e);
  r.lowerPost = await call('{"op":"hello"}', {method: "post"});
  r.query = await call('{"op":"hello"}', {}, endpoint + "?x=1");
  r.get = await call(undefined, {method: "GET"});
  r.otherPath = await call('{"op":"hello"}', {}, "/app/__desktop/other");

  // Every other route to the folder.
  const frame = document.createElement("iframe");
  frame.src = "/app/blank.html";
  document.body.appendChild(frame);
  await new Promise((resolve) => frame.onload = resolve);
  r.frameFetch = await settle(frame.contentWindow.fetch(endpoint, {method: "POST",
      body: '{"op":"keep","accountId":"f","secret":"SECRET","verifier":"v"}'})
      .then((x) => "status " + x.status, (e) => "error " + e), 5000);
  r.xhr = await settle(new Promise((resolve) => {
    const x = new XMLHttpRequest();
    x.open("POST", endpoint);
    x.onload = () => resolve("status " + x.status);
    x.onerror = () => resolve("error");
    x.send('{"op":"keep","accountId":"x","secret":"SECRET","verifier":"v"}');
  }), 5000);
  r.beacon = navigator.sendBeacon(endpoint + "?beacon", "SECRET");
  r.encoded = await call('{"op":"hello"}', {}, "/app/%5F%5Fdesktop/quick-unlock");
  r.upper = await call('{"op":"hello"}', {}, "/APP/__DESKTOP/quick-unlock");
  r.slashes = await call('{"op":"hello"}', {}, location.origin + "//app//__desktop/quick-unlock");
  r.worker = await settle(new Promise((resolve) => {
    const source = "fetch(" + JSON.stringify(location.origin + endpoint) +
        ", {method: 'POST', body: 'SECRET'}).then(() => postMessage('sent'), " +
        "(e) => postMessage('error ' + e));";
    const worker = new Worker(URL.createObjectURL(new Blob([source])));
    worker.onmessage = (e) => resolve(e.data);
    worker.onerror = (e) => resolve("worker error " + e.message);
  }), 5000);
  r.socket = await settle(new Promise((resolve) => {
    try {
      const socket = new WebSocket(location.origin.replace("https:", "wss:") + endpoint + "?socket");
      socket.onopen = () => resolve("open");
      socket.onerror = () => resolve("error");
    } catch (e) { resolve("error " + e); }
  }), 5000);
  r.serviceWorker = await settle(navigator.serviceWorker
      ? navigator.serviceWorker.register("/app/sw.js").then(
            (registration) => new Promise((resolve) => {
              navigator.serviceWorker.addEventListener("message", (e) => resolve(e.data));
              const worker = registration.installing || registration.waiting || registration.active;
              if (worker) worker.postMessage("go");
            }),
            (e) => "error " + e)
      : Promise.resolve("error no service workers"), 8000);
  const image = new Image();
  r.image = await settle(new Promise((resolve) => {
    image.onload = () => resolve("loaded");
    image.onerror = () => resolve("error");
    image.src = endpoint + "?image";
  }), 5000);
  const target = document.createElement("iframe");
  target.name = "sink";
  document.body.appendChild(target);
  const form = document.createElement("form");
  form.method = "POST";
  form.action = endpoint + "?form";
  form.target = "sink";
  form.innerHTML = '<input name="secret" value="SECRET">';
  document.body.appendChild(form);
  form.submit();
  const framed = document.createElement("iframe");
  framed.src = endpoint + "?iframe";
  document.body.appendChild(framed);
  // A frame of another origin: a sandboxed frame of the vault's own page has an opaque origin.
  const foreign = document.createElement("iframe");
  foreign.setAttribute("sandbox", "allow-scripts");
  foreign.src = "/app/foreign.html";
  document.body.appendChild(foreign);
  r.foreign = await settle(new Promise((resolve) => {
    window.addEventListener("message", (e) => { if (e.source === foreign.contentWindow) resolve(e.data); });
  }), 8000);
  await new Promise((resolve) => setTimeout(resolve, 1500));
  r.roads = await roads();
  // Random spellings by fetch: the engine's compiled rules against the server's decoding.
  await Promise.all(RANDOM.map((path, n) => settle(
      fetch(location.origin + path + (path.includes("?") ? "&" : "?") + "random=" + n,
            {method: "POST", body: "x"}).catch(() => 0),
      8000)));
  await fetch("/results", {method: "POST", body: JSON.stringify(r)});
  // Last of all, the window itself tries to go there.
  location.href = endpoint + "?navigation";
}
run();
</script></body></html>"""

# Spellings that a server decodes into the endpoint's folder, and near misses that must go through
# (they show that a road is open).
BLOCKED = [
    "/%61pp/__desktop/quick-unlock",
    "/app/__%64esktop/quick-unlock",
    "/app%2F__desktop/quick-unlock",
    "/%41PP/%5f%5F%44ESKTOP/quick-unlock",
    "/app%5c__desktop/quick-unlock",
    "/app\\__desktop/quick-unlock",
    "//app//__desktop/quick-unlock",
    "/x/../app/__desktop/quick-unlock",
    "/app/./__desktop/quick-unlock",
    "/app/%2e/__desktop/quick-unlock",
    "/x/%2E%2e/app/__desktop/quick-unlock",
    "/x%2f..%2fapp/__desktop/quick-unlock",
    "/..%2fapp/__desktop/quick-unlock",
    "/%2e%2e%5capp/__desktop/quick-unlock",
    "/APP/__DESKTOP/quick-unlock",
    "/app/__desktop/",
    # Path parameters, which servlet containers drop per segment ("..;" reads as "..").
    "/app;x/__desktop/quick-unlock",
    "/app/__desktop;x/quick-unlock",
    "/x/..;/app/__desktop/quick-unlock",
    # The folder's bare name.
    "/app/__desktop",
    "/app/__desktop?x=1",
    # Letters that Unicode case-maps to the folder's: KELVIN SIGN, LONG S.
    "/app/__des%E2%84%AAtop/quick-unlock",
    "/app/__de%C5%BFktop/quick-unlock",
    "/app/__DE\u017f\u212aTOP/quick-unlock",
    # A trailing dot or space, which Windows drops.
    "/app/__desktop./quick-unlock",
    "/app/__desktop%20/quick-unlock",
    # "%uXXXX", which Windows' HTTP stacks decode, for each construct.
    "/app/%u005f%u005fdesktop/quick-unlock",
    "/app/__desk%u0074op/quick-unlock",
    "/%u0061pp/__desktop/quick-unlock",
    "/app%u002f__desktop/quick-unlock",
    "/app/__desktop%u0020/quick-unlock",
    "/%U0041PP%U005C__DE%u017F%U212Atop%u002E/quick-unlock",
    "/x/%u002e%U002E/app/__desktop/quick-unlock",
    "/app%u003bx/__desktop/quick-unlock",
]
# (A frame may load only what lies under the vault's own address.)
NEAR_MISSES = [
    "/app/__desktopx/quick-unlock",
    "/app/x/__desktop/quick-unlock",
    "/app/_desktop/quick-unlock",
    "/app/%5f_deskto/quick-unlock",
    "/app/__desktop%3f/quick-unlock",
    "/app/__desktopx?x=1",
    "/app/__desktopx;x/quick-unlock",
    "/app/__desktop.x/quick-unlock",
    "/app/__desktop%20x/quick-unlock",
    "/app/.../__desktop/quick-unlock",
    "/app/__des%E2%84%ABtop/quick-unlock",
    "/app/__desk%E2%84%AAtop/quick-unlock",
    "/app/__desktop%u0078/quick-unlock",
    "/app/__des%u212btop/quick-unlock",
]
SPELLINGS = BLOCKED + NEAR_MISSES
ROADS = ["fetch", "xhr", "beacon", "worker", "serviceWorker", "form", "iframe", "redirect"]


def _case_mapped():
    """Every character outside ASCII whose simple lower- or upper-case mapping, as the system's ICU
    has it, is an ASCII letter: a server that compares through such a mapping reads it as that."""
    name = ctypes.util.find_library("icuuc")
    icu = ctypes.CDLL(name)
    version = name.rsplit(".", 1)[1]
    mappings = [getattr(icu, "u_tolower_" + version), getattr(icu, "u_toupper_" + version)]
    for mapping in mappings:
        mapping.argtypes = [ctypes.c_int32]
        mapping.restype = ctypes.c_int32
    out = {}
    for code in range(0x80, 0x110000):
        c = chr(code)
        if c.lower() == c and c.upper() == c:
            continue  # not cased at all
        for mapped in (mapping(code) for mapping in mappings):
            if mapped < 0x80 and chr(mapped).isalpha():
                out[c] = chr(mapped).lower()
                break
    return out


CASE_MAPPED = _case_mapped()


def random_spellings(count):
    """The folder and its one-edit near misses, every character spelled at random: itself, in
    either case, a character that case-maps to it, or encoded in either hex case as UTF-8 bytes or
    as "%uXXXX" (a "%" always encoded); separators as slashes, backslashes, their encodings,
    repeats, dot segments, parameters and trailing dots and spaces; some are the folder's bare
    name."""
    rnd = random.Random(20261214)
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_-./%; " + "".join(CASE_MAPPED)
    forms = {}
    for c, letter in CASE_MAPPED.items():
        forms.setdefault(letter, []).append(c)
    separators = ["/", "//", "\\", "%2f", "%2F", "%5c", "%5C", "/./", "/%2e/", "/%2E/", "/x/../",
                  "/x%2f..%2f", "/.%2e/", ";/", ";x=1/", "%3bx/", "%3B/", "./", "%2e/", ".;x/",
                  "/.;/", "/;x/", "/x/..;/", "/x/..%3b/", " /", "%20./", ". %2f", "%u002f",
                  "%U005C", "/%u002e/", "/x%u002f..%U002F", "%u003bx/", "/x/%u002E.%u003b/",
                  "%u0020./"]
    out = []
    for n in range(count):
        bare = rnd.randrange(6) == 0
        target = "/app/__desktop" if bare else "/app/__desktop/" + rnd.choice(
            ["quick-unlock", "", "a/b", "..", "x/../y"])
        if n % 2:
            at = rnd.randrange(1, 15)
            edit = rnd.randrange(3) if at < len(target) else 1
            c = rnd.choice(alphabet)
            target = (target[:at] + c + target[at + 1:] if edit == 0 else
                      target[:at] + c + target[at:] if edit == 1 else target[:at] + target[at + 1:])
        spelled = "/"
        for c in target[1:]:
            if c == "/":
                spelled += rnd.choice(separators)
                continue
            form = c if rnd.random() < 0.5 or not c.isascii() else c.upper()
            if c in forms and rnd.random() < 0.25:
                form = rnd.choice(forms[c])
            if c == "%" or rnd.random() < 1 / 3:
                if rnd.random() < 1 / 3:
                    form = rnd.choice(["%%u%04x", "%%U%04X", "%%u%04X", "%%U%04x"]) % ord(form)
                else:
                    pattern = "%%%02x" if rnd.random() < 0.5 else "%%%02X"
                    form = "".join(pattern % b for b in form.encode())
            spelled += form
        if bare and rnd.random() < 0.5:
            spelled += "?x=/"
        out.append(spelled)
    return out


RANDOM = random_spellings(300)
PAGE = PAGE.replace("SPELLINGS_JSON", json.dumps(SPELLINGS)).replace(
    "RANDOM_JSON", json.dumps(RANDOM)).replace("SECRET", SECRET)

BLANK = b"<!doctype html><html><body>blank</body></html>"

SERVICE_WORKER = r"""
const go = () => fetch("/app/__desktop/quick-unlock?sw", {method: "POST", body: "SECRET"})
    .then((r) => "status " + r.status, (e) => "error " + e);
self.addEventListener("install", (event) => event.waitUntil(go()));
self.addEventListener("message", (event) => {
  if (event.data && event.data.url) {
    const answer = () => event.source.postMessage(event.data.id);
    fetch(event.data.url, {method: "POST", body: "SECRET"}).then(answer, answer);
    return;
  }
  go().then((result) => event.source.postMessage(result));
});
"""

FOREIGN = r"""<!doctype html><html><body><script>
(async () => {
  const r = {origin: String(self.origin)};
  r.handler = typeof (window.webkit && window.webkit.messageHandlers &&
                      window.webkit.messageHandlers.pelmoranEndpoint);
  try {
    const response = await fetch("ORIGIN/app/__desktop/quick-unlock",
        {method: "POST", body: '{"op":"keep","accountId":"z","secret":"SECRET","verifier":"v"}'});
    r.fetch = "status " + response.status + " " + await response.text();
  } catch (e) { r.fetch = "error " + e; }
  try {
    parent.document.dispatchEvent(new CustomEvent("pelmoran-endpoint-request",
        {detail: JSON.stringify({id: 1, uri: "ORIGIN/app/__desktop/quick-unlock",
                                 method: "POST", body: '{"op":"hello"}'})}));
    r.event = "dispatched";
  } catch (e) { r.event = "error " + e.name; }
  parent.postMessage(JSON.stringify(r), "*");
})();
</script></body></html>"""


class EndpointVault(e2e_test.Vault):
    requests = []  # (method, path)
    results = []
    lock = threading.Lock()

    def _note(self):
        with EndpointVault.lock:
            EndpointVault.requests.append((self.command, self.path))
            if "road=" in self.path:
                with open(os.path.join(os.environ["E2E_STATE_DIR"], "roads.log"), "a") as f:
                    f.write(self.path + "\n")

    def _send(self, body, content_type="text/html; charset=utf-8"):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self._note()
        origin = "https://127.0.0.1:%d" % self.server.server_address[1]
        if self.path == "/app/":
            self._send(PAGE.encode())
        elif self.path == "/app/blank.html":
            self._send(BLANK)
        elif self.path == "/app/sw.js":
            self._send(SERVICE_WORKER.replace("SECRET", SECRET).encode(), "text/javascript")
        elif self.path == "/app/foreign.html":
            self._send(FOREIGN.replace("ORIGIN", origin).replace("SECRET", SECRET).encode())
        else:
            self.send_error(404)

    def do_POST(self):
        self._note()
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        if self.path == "/app/echo":
            self._send(body, "text/plain")
            return
        if self.path.startswith("/redirect?to="):
            self.send_response(307)
            self.send_header("Location", urllib.parse.unquote(self.path[len("/redirect?to="):]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/results":
            with EndpointVault.lock:
                EndpointVault.results.append(json.loads(body))
            with open(os.path.join(os.environ["E2E_STATE_DIR"], "results.flag"), "w") as f:
                f.write("1")
            self._send(b"ok", "text/plain")
        else:
            self.send_error(404)


def sent_path(spelling):
    """The path as the page's engine sends it: a backslash is a slash and plain or "%2e" dot
    segments are resolved; nothing else is decoded."""
    kept = []
    segments = spelling.split("?", 1)[0].replace("\\", "/").split("/")[1:]
    for i, segment in enumerate(segments):
        last = i == len(segments) - 1
        dots = segment.lower().replace("%2e", ".")
        if dots == "..":
            if kept:
                kept.pop()
            if last:
                kept.append("")
        elif dots == ".":
            if last:
                kept.append("")
        else:
            kept.append(segment)
    return "/" + "/".join(kept)


ESCAPE = re.compile(r"%[uU]([0-9a-fA-F]{4})|%([0-9a-fA-F]{2})")


def percent_decoded(path):
    """One layer of decoding: "%XX" bytes, and "%uXXXX" code points as Windows' HTTP stacks read
    them."""
    out = bytearray()
    at = 0
    while at < len(path):
        escape = ESCAPE.match(path, at)
        if escape:
            out += (chr(int(escape.group(1), 16)).encode("utf-8", "surrogatepass")
                    if escape.group(1) else bytes([int(escape.group(2), 16)]))
            at = escape.end()
        else:
            out += path[at].encode("utf-8", "surrogatepass")
            at += 1
    return out.decode("utf-8", "replace")


def decoded(target):
    """The path of a request target as a lenient server reads it: decoded once ("%uXXXX" too), a
    backslash for a slash, letter case ignored (Unicode's simple case mappings included), ";"
    parameters dropped per segment, trailing dots and spaces dropped, repeated slashes merged, dot
    segments removed. Also whether a ".." or a parameter was there, which the engine's block may
    follow only loosely."""
    path = percent_decoded(target.split("?", 1)[0]).replace("\\", "/")
    path = "".join(CASE_MAPPED.get(c, c) for c in path).lower()
    kept = []
    directory = False
    loose = False
    for segment in path.split("/")[1:]:
        if ";" in segment:
            loose = True
            segment = segment.split(";", 1)[0]
        if segment.strip(". "):
            segment = segment.rstrip(". ")
        if segment == "..":
            loose = True
            kept = kept[:-1]
            directory = True
        elif segment in (".", ""):
            directory = True
        else:
            kept.append(segment)
            directory = False
    return "/" + "/".join(kept) + ("/" if directory and kept else ""), loose


def under_folder(target):
    path = decoded(target)[0]
    return path == "/app/__desktop" or path.startswith("/app/__desktop/")


def leaked(requests):
    """Every request the server saw in the endpoint's folder, however it was spelled."""
    return [(method, path) for method, path in requests if under_folder(path)]


def outer(binary):
    with Sandbox(EndpointVault) as sandbox:
        port = sandbox.server.server_address[1]
        result = sandbox.run(os.path.abspath(__file__), binary, str(port))
        results = list(EndpointVault.results)
        requests = list(EndpointVault.requests)
    if result != 0:
        return result
    check(len(results) == 1, "the vault page reported its calls of the endpoint")
    r = results[0]
    headers = [["cache-control", "no-store"], ["content-type", "application/json"]]

    def reply(name, status, body):
        got = r.get(name)
        want = {"status": status, "reason": "OK" if status == 200 else "Refused",
                "headers": headers, "body": body}
        check(got == want, "%s answers %d %s: %r" % (name, status, body, got))

    check(r["shimInPage"] == "undefined", "the page's own world has no message handler")
    reply("hello", 200, '{"app":"PelmoranDesktop","v":1}')
    check(all(got == r["hello"] for got in r["burst"]),
          "40 calls at once all answered alike: %r" % [got for got in r["burst"] if got != r["hello"]][:3])
    check(r["repeated"] == [], "400 calls in a row all answered alike: %r" % r["repeated"][:5])
    reply("about", 200, '{"hello":false,"lasts":"running"}')
    reply("peek", 200, "{}")
    reply("keep", 200, '{"lasts":"running"}')
    reply("takeWrong", 200, '{"triesLeft":4,"wrong":true}')
    take = r.get("take", {})
    match = re.fullmatch(r'\{"keptAt":(\d+),"secret":"%s"\}' % SECRET, take.get("body", ""))
    check(take.get("status") == 200 and take.get("headers") == headers and match and
          abs(int(match.group(1)) - time.time()) < 600,
          "take answers the kept secret with its time: %r" % take)
    reply("token", 200, "{}")
    reply("helloKeep", 200, '{"gone":true}')
    reply("helloTake", 200, '{"gone":true}')
    reply("helloForget", 200, "{}")
    reply("forget", 200, "{}")
    reply("takeAfterForget", 200, '{"gone":true}')
    reply("nul", 400, '{"error":"bad request"}')
    reply("invalidUtf8", 400, '{"error":"bad request"}')
    check(re.fullmatch(r'\{"keptAt":\d+,"secret":"p\u00e4\u20ac-\U0001f600"\}',
                       r["utf8Take"].get("body", "")),
          "a secret beyond ASCII comes back byte for byte: %r" % r["utf8Take"])
    reply("longKeep", 200, '{"lasts":"running"}')
    check(re.fullmatch(r'\{"keptAt":\d+,"secret":"(\\u0001){500}"\}', r["longTake"].get("body", "")),
          "a long secret comes back byte for byte: %r" % r["longTake"].get("body", "")[:80])
    # Phone nearby may or may not be up by now; either way the prox ops answer it.
    prox = r.get("prox", {})
    check(prox.get("headers") == headers and
          ((prox.get("status") == 503 and prox.get("body") == '{"error":"starting"}') or
           (prox.get("status") == 200 and prox.get("body", "").startswith('{"keepAwake":'))),
          "proxStatus is answered by Phone nearby: %r" % prox)
    reply("proxUnknown", 400, '{"error":"refused"}')
    reply("bad", 400, '{"error":"bad request"}')
    reply("empty", 400, '{"error":"bad request"}')
    reply("oversized", 413, '{"error":"refused"}')
    reply("absolute", 200, '{"app":"PelmoranDesktop","v":1}')
    check(r["requestObject"] == {"status": 200, "body": '{"app":"PelmoranDesktop","v":1}'},
          "a Request object is served: %r" % r["requestObject"])
    check(r["passThrough"] == "kept body", "a request elsewhere keeps its body: %r" %
          r["passThrough"])
    reply("lowerPost", 200, '{"app":"PelmoranDesktop","v":1}')  # fetch upper-cases "post"
    reply("query", 404, '{"error":"refused"}')
    reply("get", 405, '{"error":"refused"}')
    reply("otherPath", 404, '{"error":"refused"}')
    for name in ("frameFetch", "xhr", "encoded", "upper", "slashes", "worker", "serviceWorker",
                 "image", "socket"):
        value = r.get(name)
        failed = (isinstance(value, dict) and "error" in value) or (
            isinstance(value, str) and ("error" in value or value == "timeout"))
        check(failed, "%s to the folder fails in the page: %r" % (name, value))
    foreign = json.loads(r["foreign"]) if isinstance(r.get("foreign"), str) else {}
    check(foreign.get("origin") == "null" and foreign.get("handler") == "undefined" and
          foreign.get("fetch", "").startswith("error") and
          foreign.get("event", "").startswith("error"),
          "a frame of another origin cannot reach the endpoint: %r" % r.get("foreign"))
    check(r.get("roads") == {"serviceWorker": True}, "every road was tried: %r" % r.get("roads"))
    for n, path in enumerate(SPELLINGS):
        arrived = sorted(road for road in ROADS if any(
            target.endswith("road=%s&n=%d" % (road, n)) and not target.startswith("/redirect")
            for _, target in requests))
        if path in NEAR_MISSES:
            check(arrived == sorted(ROADS), "%s goes through every road: %r" % (path, arrived))
        else:
            check(arrived == [], "%s is kept off the network on every road: %r" % (path, arrived))
    # The compiled rules block exactly what the server would decode into the folder; only a ".."
    # that decoding reveals, or a parameter, may block more.
    arrived = {int(target.rsplit("random=", 1)[1]) for _, target in requests if "random=" in target}
    wrong = []
    for n, path in enumerate(RANDOM):
        sent = sent_path(path)
        under = under_folder(sent)
        loose = decoded(sent)[1]
        if (under and n in arrived) or (not under and not loose and n not in arrived):
            wrong.append((path, under, n in arrived))
    check(wrong == [] and 50 < len(arrived) < 250,
          "random spellings: %d of %d arrived, wrong: %r" % (len(arrived), len(RANDOM), wrong))
    check(leaked(requests) == [],
          "nothing in /app/__desktop reached the vault: %r" % leaked(requests))
    check(all(SECRET not in path for _, path in requests), "no secret reached the vault")
    print("endpoint e2e: passed")
    return 0


def inner(binary, port):
    e2e_test.store_vault_address(port)
    app = e2e_test.subprocess.Popen([binary])
    try:
        done = wait_for(lambda: EndpointVaultFile.results_arrived(), 90)
        check(done, "the vault page ran its calls")
        # The page posts its results while its last roads may still be on their way (a frame's
        # load, on a loaded machine, comes seconds later): every near miss has arrived by every
        # road before the app ends, so that what the vault got is complete.
        wait_for(EndpointVaultFile.near_misses_arrived, 60)
        time.sleep(3)  # the navigation at the end, and anything late
        check(app.poll() is None, "the app still runs")
    finally:
        stop(app)
    return 0


def run_vault_page(binary, what, seconds=120):
    """Starts the app on the test vault and waits until its page has posted its results (`what`);
    the app must still run then."""
    e2e_test.store_vault_address(os.environ["E2E_PORT"])
    app = e2e_test.subprocess.Popen([binary])
    try:
        check(wait_for(EndpointVaultFile.results_arrived, seconds), what)
        check(app.poll() is None, "the app still runs")
    finally:
        stop(app)
    return 0


class EndpointVaultFile:
    """The inner process sees the server only through its log file."""

    @staticmethod
    def near_misses_arrived():
        try:
            with open(os.path.join(os.environ["E2E_STATE"], "roads.log")) as f:
                targets = [t for t in f.read().split() if not t.startswith("/redirect")]
        except OSError:
            return False
        return all(any(t.endswith("road=%s&n=%d" % (road, n)) for t in targets)
                   for n, path in enumerate(SPELLINGS) if path in NEAR_MISSES for road in ROADS)

    @staticmethod
    def results_arrived():
        try:
            with open(os.path.join(os.environ["E2E_STATE"], "results.flag")) as f:
                return f.read() == "1"
        except OSError:
            return False


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2], sys.argv[3]))
    sys.exit(outer(os.path.abspath(sys.argv[1])))
