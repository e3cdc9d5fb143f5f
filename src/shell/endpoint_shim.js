// The page's own fetch of the desktop endpoint's folder, served by the bridge of the isolated world
// through a pair of document events; every other fetch goes on as the page made it. It runs in the
// page's world before any of the page's scripts, and keeps what it uses before the page can
// replace it.
//
// The app calls this function with its settings: {origin, folder, maxBody, beginEvent,
// requestEvent, replyEvent}.
(function endpointShim(settings) {
  'use strict';
  const origin = settings.origin;
  if (location.origin !== origin) return;
  const folder = origin + settings.folder;
  // One byte past the largest body the app takes is enough to tell it is too large.
  const bodyCut = settings.maxBody + 1;
  const beginEvent = settings.beginEvent;
  const requestEvent = settings.requestEvent;
  const replyEvent = settings.replyEvent;

  const nativeFetch = window.fetch;
  const NativeRequest = window.Request;
  const NativeResponse = window.Response;
  const NativeHeaders = window.Headers;
  const NativeURL = window.URL;
  const NativeUint8Array = window.Uint8Array;
  const NativeEvent = window.CustomEvent;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const fromCharCode = String.fromCharCode;

  // The page's fetches that wait for the bridge's answer, by id.
  const unanswered = new Map();
  let lastId = 0;

  listen.call(document, replyEvent, (event) => {
    let reply;
    try {
      reply = parse(event.detail);
    } catch (e) {
      return;
    }
    const fetchPromise = reply && unanswered.get(reply.id);
    if (!fetchPromise) return;
    unanswered.delete(reply.id);
    if (!reply.ok) {
      fetchPromise.reject(new TypeError('Load failed'));
      return;
    }
    const headers = new NativeHeaders();
    for (const line of String(reply.headers).split('\r\n')) {
      const colon = line.indexOf(': ');
      if (colon > 0) headers.append(line.slice(0, colon), line.slice(colon + 2));
    }
    fetchPromise.resolve(new NativeResponse(
        new NativeUint8Array(reply.body),
        {status: reply.status, statusText: reply.reason, headers}));
  });

  window.fetch = function fetch(input, init) {
    // The address is read without touching the body: a request that goes on to the network
    // keeps its body unread.
    let url;
    try {
      url = input instanceof NativeRequest ? input.url :
                                             new NativeURL(String(input), document.baseURI).href;
    } catch (e) {
      return nativeFetch.apply(this, arguments);
    }
    if (!url.startsWith(folder)) return nativeFetch.apply(this, arguments);
    let request;
    try {
      request = new NativeRequest(input, init);
    } catch (e) {
      return Promise.reject(e);
    }
    // Now, before reading the body takes any time: the bridge stamps the request with the locks
    // the page has been asked to handle so far, which decides whether a lock ends it.
    const id = ++lastId;
    dispatch.call(window, new NativeEvent(beginEvent, {detail: stringify(id)}));
    return request.arrayBuffer().then(
        (buffer) => new Promise((resolve, reject) => {
          const bytes = new NativeUint8Array(buffer, 0, Math.min(buffer.byteLength, bodyCut));
          let body = '';
          for (let i = 0; i < bytes.length; i += 1024) {
            body += fromCharCode.apply(null, bytes.subarray(i, i + 1024));
          }
          unanswered.set(id, {resolve, reject});
          dispatch.call(document, new NativeEvent(requestEvent, {
                          detail: stringify({id, uri: request.url, method: request.method, body})
                        }));
        }));
  };
})
