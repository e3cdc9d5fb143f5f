// The bridge in the app's isolated script world: it takes the page's requests from the shim's
// document event, hands each to the app's message handler, which the page cannot reach, and
// answers with the app's reply.
//
// The app calls this function with its settings: {origin, handler, endpoint, maxBody, maxBatch,
// hkdfBlock, beginEvent, requestEvent, replyEvent, lockEvent}.
(function endpointBridge(settings) {
  'use strict';
  const origin = settings.origin;
  if (location.origin !== origin) return;
  const handler = window.webkit.messageHandlers[settings.handler];
  const endpoint = origin + settings.endpoint;
  const maxBody = settings.maxBody;
  const maxBatch = settings.maxBatch;
  const requestEvent = settings.requestEvent;
  const replyEvent = settings.replyEvent;

  const answer = (detail) =>
      document.dispatchEvent(new CustomEvent(replyEvent, {detail: JSON.stringify(detail)}));
  // A confirmation's answer that the page does not get names the pairing it made: the app undoes
  // it, since its key went nowhere.
  const undoUntaken = (reply) => {
    if (typeof reply.undoUntaken === 'string')
      handler.postMessage({undoPairing: reply.undoUntaken}).catch(() => {});
  };
  // One that the page's fetch resolved with stays only once the app hears so: without this word
  // (the page gone first, or slow past the app's bound) the app undoes the pairing itself.
  const tookPairing = (reply) => {
    if (typeof reply.undoUntaken === 'string')
      handler.postMessage({tookPairing: reply.undoUntaken}).catch(() => {});
  };

  // What a lock ends is decided here, in the page's own order: no take whose fetch began before
  // the page's lock event resolves with a secret after it. The count of locks moves in the lock
  // event's own dispatch, before any listener of the page: this capturing listener at the window
  // the lock script dispatches at was added before any script of the page ran. Each request is
  // stamped with the count when the page calls fetch(): the shim's begin event is dispatched at
  // the window too, where this world's listener comes first in the same way, so no listener of the
  // page can hold it back. The app's lock script runs in this world too, with this world's own
  // Event and dispatchEvent, so no script of the page can keep the event from being dispatched
  // or counted; the page's listeners still get it. Only the first stamp of an id counts, and ids only grow: a page's
  // script can make a stamp earlier, or the count higher, which withholds more, never less.
  let locks = 0;
  window.addEventListener(settings.lockEvent, () => void ++locks, true);
  const stamps = new Map();
  const maxStamps = 1024;
  let lastBegun = 0;
  window.addEventListener(settings.beginEvent, (event) => {
    const id = Number(event.detail);
    if (!Number.isSafeInteger(id) || id <= lastBegun) return;
    lastBegun = id;
    stamps.set(id, locks);
    // Ids begun and never sent go, oldest first; their requests, if they come, are refused.
    if (stamps.size > maxStamps) stamps.delete(stamps.keys().next().value);
  }, true);

  // Only what the gate could take crosses to the app. A URI or method longer than any it takes
  // crosses as its first extra character, which the gate refuses alike; an oversized body crosses
  // as its size alone, and a body that is not bytes as nothing. Bytes cross masked, as numbers:
  // WebKit leaves unwiped copies of what crosses in the app's script engine.
  const cut = (value, valid) =>
      value.length > valid.length ? value.slice(0, valid.length + 1) : value;
  const bytes = (text) => {
    const out = new Uint8Array(text.length);
    for (let i = 0; i < text.length; ++i) {
      const code = text.charCodeAt(i);
      if (code > 0xFF) {
        out.fill(0);
        return null;
      }
      out[i] = code;
    }
    return out;
  };
  const numbers = (buffer) => Array.from(new Uint8Array(buffer));

  // The bridge has one X25519 key pair; the app hands out single-use public keys ahead of time
  // (a few on request, then one with each answer). Each request's body crosses masked both ways
  // with keystreams derived from one of them, worked out before the request comes.
  const subtle = crypto.subtle;
  // WebKit's X25519 key generation now and then fails or never settles (about one call in a
  // hundred or so): such a generation is abandoned for a fresh one.
  const within = (promise, ms) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('timed out')), ms);
    promise.then(
        (value) => {
          clearTimeout(timer);
          resolve(value);
        },
        (error) => {
          clearTimeout(timer);
          reject(error);
        });
  });
  const keyPair = async () => {
    for (let attempt = 1;; ++attempt) {
      try {
        return await within(subtle.generateKey({name: 'X25519'}, false, ['deriveBits']), 250);
      } catch (e) {
        if (attempt === 8) throw e;
      }
    }
  };
  let own = null;
  const ownKey = () => {
    if (own === null) {
      own = keyPair().then(async (pair) => ({
                             privateKey: pair.privateKey,
                             key: numbers(await subtle.exportKey('raw', pair.publicKey)),
                           }));
      own.catch(() => {
        own = null;
      });
    }
    return own;
  };

  // A keystream: HKDF-SHA-256 blocks of the longest length it gives, numbered in the label.
  const hkdfBlock = settings.hkdfBlock;
  const label = new TextEncoder();
  const keystream = async (ikm, name, length) => {
    const out = new Uint8Array(length);
    for (let i = 0; i * hkdfBlock < length; ++i) {
      const bits = await subtle.deriveBits(
          {
            name: 'HKDF',
            hash: 'SHA-256',
            salt: new Uint8Array(0),
            info: label.encode(name + ' ' + i)
          },
          ikm, Math.min(hkdfBlock, length - i * hkdfBlock) * 8);
      out.set(new Uint8Array(bits), i * hkdfBlock);
      new Uint8Array(bits).fill(0);
    }
    return out;
  };
  // Most bodies are short: that much of each keystream is worked out ahead, the rest when needed.
  const ready = 1024;
  const prepare = async (issued) => {
    const mine = await ownKey();
    const peer =
        await subtle.importKey('raw', new Uint8Array(issued.key), {name: 'X25519'}, false, []);
    const bits = await subtle.deriveBits({name: 'X25519', public: peer}, mine.privateKey, 256);
    const ikm = await subtle.importKey('raw', bits, 'HKDF', false, ['deriveBits']);
    new Uint8Array(bits).fill(0);
    const [request, reply] =
        await Promise.all([keystream(ikm, 'request', ready), keystream(ikm, 'reply', ready)]);
    return {id: issued.id, own: mine.key, ikm, request, reply};
  };
  // The keystream `name` of a prepared key, `length` bytes long.
  const keystreamOf = (keys, name, length) =>
      length > keys[name].length ? keystream(keys.ikm, name, length) : keys[name];
  const masked = (data, mask) => {
    const out = new Array(data.length);
    for (let i = 0; i < data.length; ++i) out[i] = data[i] ^ mask[i];
    return out;
  };

  // Every key the app issued is kept until used: the app keeps few spare ones alive.
  const spare = [];
  const maxSpare = 8;
  const keep = (issued) => {
    const prepared = prepare(issued);
    prepared.catch(() => {});
    spare.push(prepared);
  };
  // One request for keys at a time, for as many requests as wait for one.
  let keyWaiters = 0;
  let refilling = null;
  const refill = () => refilling ??=
      handler.postMessage({keys: Math.min(maxBatch, Math.max(4, keyWaiters))})
          .then((reply) => reply.keys.forEach(keep))
          .finally(() => {
            refilling = null;
          });

  // A key that failed to be prepared, or that the app no longer holds, is given up for the next.
  const tries = 4;
  const exchange = async (message, plain) => {
    try {
      for (let attempt = 1;; ++attempt) {
        let keys;
        ++keyWaiters;
        try {
          while (spare.length === 0) await refill();
          keys = await spare.shift();
        } catch (e) {
          if (attempt === tries) throw e;
          continue;
        } finally {
          --keyWaiters;
        }
        try {
          message.keyId = keys.id;
          message.key = keys.own;
          message.more = spare.length < maxSpare;
          if (plain !== null) {
            const mask = await keystreamOf(keys, 'request', plain.length);
            message.body = masked(plain, mask);
            mask.fill(0);
          }
          const reply = await handler.postMessage(message);
          if (reply.stale === true && attempt < tries) continue;
          if (reply.next) keep(reply.next);
          const mask = await keystreamOf(keys, 'reply', reply.body.length);
          const body = masked(reply.body, mask);
          mask.fill(0);
          return {
            status: reply.status,
            reason: reply.reason,
            headers: reply.headers,
            body,
            ifLocked: reply.ifLocked,
            undoUntaken: reply.undoUntaken
          };
        } finally {
          keys.request.fill(0);
          keys.reply.fill(0);
        }
      }
    } finally {
      if (plain !== null) plain.fill(0);
    }
  };

  document.addEventListener(requestEvent, (event) => {
    let request;
    try {
      request = JSON.parse(event.detail);
    } catch (e) {
      return;
    }
    if (typeof request !== 'object' || request === null) return;
    const id = request.id;
    // A request the bridge did not see begin has no place in the page's order.
    const stamp = stamps.get(id);
    if (stamp === undefined) {
      answer({id, ok: false});
      return;
    }
    stamps.delete(id);
    const message = {
      uri: cut(String(request.uri), endpoint),
      method: cut(String(request.method), 'POST')
    };
    const body = String(request.body);
    let plain = null;
    if (body.length > maxBody)
      message.oversized = true;
    else
      plain = bytes(body);
    // Whatever else fails to settle, the page's fetch still fails in good time. A reply that
    // comes after that is dropped, and its plaintext zeroed first: it may hold a secret.
    let dropped = false;
    const exchanged = exchange(message, plain);
    exchanged.then((reply) => {
      if (!dropped) return;
      reply.body.fill(0);
      undoUntaken(reply);
    }, () => {});
    within(exchanged, 10000)
        .then(
            (reply) => {
              // In the task that resolves the page's fetch: a secret the page asked for before
              // its latest lock becomes what the lock leaves (the app says what that is).
              let body = reply.body;
              const withheld = stamp < locks && Array.isArray(reply.ifLocked);
              if (withheld) {
                body.fill(0);
                body = reply.ifLocked;
                undoUntaken(reply);
              }
              // The shim resolves the page's fetch within this dispatch.
              answer({
                id,
                ok: true,
                status: reply.status,
                reason: reply.reason,
                headers: reply.headers,
                body
              });
              if (!withheld) tookPairing(reply);
            },
            () => {
              dropped = true;
              answer({id, ok: false});
            });
  });
})
