// The two pages a wallet attempt serves in the user's browser. Each finds the Phantom provider,
// asks it to connect (and, on the sign page, to sign and send), shows where it stands and posts the
// answer to /result/<nonce> on its own origin. Placeholders {{nonce}}, {{tx}} and {{expected}} are
// filled with JSON string literals.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_text.h"
#include "core/phantom_bridge.h"

namespace core::phantom_bridge {
namespace {

// Leaves the script element open, so these functions share one scope with the page script that
// follows. post swallows a failed request too, so awaiting it cannot throw into a caller's catch
// and cause a second answer. findProvider waits at most 20 * 150 ms = 3 s before it gives null.
// isRefusal goes by code 4001 or by wording: "User rejected the request" counts without a code.
constexpr const char* HEAD = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>{{title}}</title>
</head>
<body style="font-family:system-ui,sans-serif;background:#07090F;color:#F0F4FF;display:flex;align-items:center;justify-content:center;height:100vh;margin:0">
<p id="m" style="max-width:360px;text-align:center;line-height:1.5">{{status}}</p>
<script>
"use strict";
function show(text) { document.getElementById("m").textContent = text; }
// Posts the answer and waits until the request has finished; its reply is not looked at.
function post(nonce, answer) {
  return fetch("/result/" + nonce, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(answer),
  }).then(function () {}, function () {});
}
function sleep(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }
// The Phantom provider: looked for once, then up to 20 more times 150 ms apart.
async function findProvider() {
  for (var i = 0; i <= 20; i++) {
    if (i > 0) await sleep(150);
    if (window.phantom && window.phantom.solana) return window.phantom.solana;
    if (window.solana && window.solana.isPhantom) return window.solana;
  }
  return null;
}
// Shows `text`, then tells the program that the browser has no Phantom extension.
function notFound(nonce, text) {
  show(text);
  return post(nonce, { error: "unavailable", detail: "Phantom extension not found in the browser" });
}
function errorText(e) { return e && e.message ? String(e.message) : String(e); }
function isRefusal(e) { return (!!e && e.code === 4001) || /reject|denied|cancel/i.test(errorText(e)); }
)";

constexpr const char* TAIL = R"(
</script>
</body>
</html>
)";

// The answer is posted before the text says the tab can be closed, since closing it could cut off
// a request under way. A response without a publicKey throws at toString and lands in the catch
// like a failed connect, so the program still gets an answer.
constexpr const char* CONNECT_SCRIPT = R"((async function () {
  var nonce = {{nonce}};
  var provider = await findProvider();
  if (!provider)
    return notFound(nonce, "Phantom was not found in this browser. Install or enable the Phantom extension, then try again in Pellam.");
  try {
    var response = await provider.connect();
    await post(nonce, { publicKey: response.publicKey.toString() });
    show("Connected. You can close this tab and return to Pellam.");
  } catch (e) {
    var refused = isRefusal(e);
    await post(nonce, { error: refused ? "rejected" : "unavailable", detail: errorText(e) });
    show(refused ? "The connection was rejected. You can close this tab." : "Phantom could not connect. You can close this tab.");
  }
})();)";

// The account is compared before anything is put up for signing. Routes run in order until one
// gives a non-empty answer; the first two return a signature, the last a transaction that is
// signed but not sent. A refusal stops at once, so the next route does not ask the user again;
// other failures are gathered and cut to 190 code points, which splits no surrogate pair. In
// decodeBase58 "5R" is digits 4 and 24: 4 * 58 + 24 = 256 leaves little as [0, 1], reversed to
// bytes 1, 0.
constexpr const char* SIGN_SCRIPT = R"(var B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// Base58 digits, most significant first; each leading "1" is one zero byte.
function decodeBase58(text) {
  var little = [];
  for (var i = 0; i < text.length; i++) {
    var carry = B58.indexOf(text[i]);
    if (carry < 0) throw new Error("bad base58");
    for (var j = 0; j < little.length; j++) {
      carry += little[j] * 58;
      little[j] = carry & 255;
      carry >>= 8;
    }
    for (; carry > 0; carry >>= 8) little.push(carry & 255);
  }
  for (var k = 0; k < text.length && text[k] === "1"; k++) little.push(0);
  return new Uint8Array(little.reverse());
}
function toBase64(bytes) {
  var all = Array.from(bytes), s = "";
  for (var i = 0; i < all.length; i++) s += String.fromCharCode(all[i]);
  return btoa(s);
}
function textOf(value) { return value === undefined || value === null ? "" : String(value); }
(async function () {
  var nonce = {{nonce}}, tx = {{tx}}, expected = {{expected}};
  var provider = await findProvider();
  if (!provider) return notFound(nonce, "Phantom was not found in this browser.");
  try {
    var response = await provider.connect();
    if (response.publicKey.toString() !== expected) {
      show("Phantom is connected to a different wallet than the one linked in Pellam. Switch accounts in Phantom and try again.");
      await post(nonce, { error: "rejected", detail: "Phantom is connected to a different wallet than the linked one" });
      return;
    }
    var bytes = decodeBase58(tx);
    // All the provider needs to hand the bytes to the wallet; it decodes the wallet's answer itself.
    var transaction = { version: "legacy", signatures: [], serialize: function () { return bytes; } };
    var routes = [
      async function () {
        var r = await provider.signAndSendTransaction(transaction);
        return { signature: textOf(r && r.signature) };
      },
      async function () {
        var r = await provider.request({ method: "signAndSendTransaction", params: { message: tx } });
        return { signature: textOf(r && r.signature) };
      },
      async function () {
        var signed = await provider.signTransaction(transaction);
        return { signedTransaction: toBase64(signed.serialize()) };
      },
    ];
    var failures = [];
    for (var i = 0; i < routes.length; i++) {
      var answer;
      try {
        answer = await routes[i]();
      } catch (e) {
        if (isRefusal(e)) {
          await post(nonce, { error: "rejected", detail: errorText(e) });
          show("The transaction was rejected. You can close this tab.");
          return;
        }
        failures.push(errorText(e));
        continue;
      }
      if (answer.signature || answer.signedTransaction) {
        await post(nonce, answer);
        show("Done. You can close this tab and return to Pellam.");
        return;
      }
      failures.push("empty result");
    }
    await post(nonce, { error: "unavailable", detail: Array.from(failures.join(" | ")).slice(0, 190).join("") });
    show("Phantom could not send the transaction. You can close this tab.");
  } catch (e) {
    var refused = isRefusal(e);
    await post(nonce, { error: refused ? "rejected" : "unavailable", detail: errorText(e) });
    show(refused ? "The transaction was rejected. You can close this tab." : "Phantom could not send the transaction. You can close this tab.");
  }
})();)";

// `page` with each {{name}} of `values` replaced in one pass, so a value is never searched for a
// placeholder; any other {{...}} stays.
std::string fill(std::string_view page, std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string out;
  for (std::size_t pos = 0;;) {
    std::size_t open = page.find("{{", pos);
    // npos covers both a missing "{{" and one with no "}}" after it; either way the rest is copied
    // as it is.
    std::size_t close = open == std::string_view::npos ? open : page.find("}}", open + 2);
    if (close == std::string_view::npos) {
      out.append(page.substr(pos));
      return out;
    }
    out.append(page.substr(pos, open - pos));
    // For "a{{x}}b" open is 1 and close 4, so the name is the one character at 3 and the scan
    // resumes at 6. A stray "{{" in a script would swallow the next placeholder into its name and
    // leave it unfilled.
    std::string_view name = page.substr(open + 2, close - open - 2);
    const std::string* value = nullptr;
    // Bound by reference because the address of v is used after the loop. If a name is given
    // twice, the last one wins.
    for (const auto& [n, v] : values)
      if (n == name) value = &v;
    if (value)
      out += *value;
    else
      out.append(page.substr(open, close + 2 - open));
    pos = close + 2;
  }
}

// title and status go in as markup, unescaped, so they must be valid HTML as they stand.
std::string page(const char* title, const char* status, const char* script) {
  // HEAD alone is filled here; the script's placeholders wait for the caller's own fill over the
  // whole page.
  return fill(HEAD, {{"title", title}, {"status", status}}) + script + TAIL;
}

// The quotes are part of the result, so the scripts write {{nonce}} bare: the value ab1 gives var
// nonce = "ab1";
std::string literal(std::string_view value) { return json_text::dump(json(std::string(value))); }

}  // namespace

std::string connect_page(std::string_view nonce) {
  return fill(page("Connect Phantom", "Connecting to Phantom\xE2\x80\xA6", CONNECT_SCRIPT), {{"nonce", literal(nonce)}});
}

// tx must be base58: two routes decode it to bytes, the other passes the text on. expected is
// compared as text, so it must be spelled just as the provider's toString gives the key.
std::string sign_page(std::string_view nonce, std::string_view tx, std::string_view expected) {
  return fill(page("Create token account", "Opening Phantom to create your Mestrove token account\xE2\x80\xA6", SIGN_SCRIPT),
              {{"nonce", literal(nonce)}, {"tx", literal(tx)}, {"expected", literal(expected)}});
}

}  // namespace core::phantom_bridge
