// The page side of the call bridge, run in the top frame before any of the page's own scripts.
// Expects METHOD_NAMES (the bridge object's public names) and QWebChannel in its scope.
"use strict";
if (window.top !== window || window.korrin) return;

var pending = new Map();
var queue = [];
var nextId = 1;
var host = null;
var ready = false;

function settle(id, ok, payload) {
  var p = pending.get(id);
  if (!p) return;
  pending.delete(id);
  if (!ok) return p.reject(new Error(payload));
  var value;
  try {
    value = JSON.parse(payload);
  } catch (e) {
    return p.reject(new Error("malformed result"));
  }
  p.resolve(value);
}

function send(name, args) {
  return new Promise(function (resolve, reject) {
    var text;
    try {
      text = JSON.stringify(args);
    } catch (e) {
      return reject(new Error("arguments cannot be sent: " + e.message));
    }
    var id = nextId++;
    pending.set(id, { resolve: resolve, reject: reject });
    if (ready) host.call(id, name, text);
    else queue.push([id, name, text]);
  });
}

var methods = Object.create(null);
METHOD_NAMES.forEach(function (name) {
  methods[name] = function () {
    return send(name, Array.prototype.slice.call(arguments));
  };
});
// Any other name answers with a rejected Promise rather than "not a function", so a page built
// against a newer bridge fails one call, not its whole script. "then" stays undefined so the
// object is never mistaken for a Promise.
var api = new Proxy(methods, {
  get: function (target, prop) {
    if (typeof prop !== "string") return undefined;
    if (prop in target) return target[prop];
    if (prop === "then" || prop === "toJSON") return undefined;
    return function () {
      return Promise.reject(new Error("unknown method '" + prop + "'"));
    };
  },
  set: function () { return false; },
  defineProperty: function () { return false; },
  deleteProperty: function () { return false; },
});

var korrin = Object.freeze({
  api: api,
  get ready() { return ready; },
});
Object.defineProperty(window, "korrin", { value: korrin, writable: false, configurable: false });

// Deferred and module scripts run after readyState leaves "loading" but before DOMContentLoaded,
// so only the event itself says the page's scripts have all run.
var domLoaded = false;
var domWaiters = [];
document.addEventListener("DOMContentLoaded", function () {
  domLoaded = true;
  domWaiters.splice(0).forEach(function (fn) { fn(); });
}, { once: true });
function whenDomReady(fn) {
  if (domLoaded) fn();
  else domWaiters.push(fn);
}

function whenLoaded(fn) {
  if (document.readyState === "complete") fn();
  else window.addEventListener("load", fn, { once: true });
}

function connect() {
  if (typeof qt === "undefined" || !qt.webChannelTransport) return setTimeout(connect, 5);
  new QWebChannel(qt.webChannelTransport, function (channel) {
    host = channel.objects.korrin_host;
    host.reply.connect(settle);
    // The page's own scripts have run by DOMContentLoaded, so their listeners hear the event.
    whenDomReady(function () {
      ready = true;
      queue.splice(0).forEach(function (c) { host.call(c[0], c[1], c[2]); });
      window.dispatchEvent(new Event("korrinready"));
      whenLoaded(function () { host.page_loaded(); });
    });
  });
}
connect();
