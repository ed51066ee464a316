// The user's browser with a stand-in Phantom extension, for the wallet page tests. One headless
// Debian chromium (driven by playwright-core) serves a whole test program: the stand-in xdg-open
// drops each page it is asked to open into the spool folder given as argv[2] ("<n>.url": the
// address, the wallet's behaviour, its public key and the report's path, one a line). Each page
// opens in a fresh browser context with a fake wallet provider put in place before the page's own
// scripts, as the extension does; once the page has posted its answer and shown its last status,
// {status, posted, opened} (opened: the address it was handed) or {error} goes as JSON to the
// report's path. A file "quit" in the spool, or the spool's removal, ends the driver.
import { readdirSync, readFileSync, renameSync, unlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";

// Runs in the page before its scripts. Each behaviour is one way a wallet answers.
function install({ behaviour, key }) {
  const publicKey = (text) => ({ toString: () => text });
  const refusal = () => Object.assign(new Error("User rejected the request."), { code: 4001 });
  const b64 = (bytes) => btoa(String.fromCharCode(...bytes));
  // What the wallet signs: the transaction's bytes with its one signature slot filled in.
  const signed = (tx, tamper) => {
    const bytes = Uint8Array.from(tx.serialize());
    bytes.fill(0x7f, 1, 65);
    if (tamper) bytes[bytes.length - 1] ^= 1;
    return { serialize: () => bytes };
  };
  const fail = (text) => async () => { throw new Error(text); };
  const provider = {
    isPhantom: true,
    connect: async () => ({ publicKey: publicKey(key) }),
    signAndSendTransaction: fail("signAndSendTransaction is not supported"),
    request: fail("request is not supported"),
    signTransaction: fail("signTransaction is not supported"),
  };
  const behaviours = {
    // Linking: the extension shows up late, under its older name only.
    "connect": () => setTimeout(() => { window.solana = provider; }, 600),
    "connect-refused": () => { provider.connect = async () => { throw refusal(); }; },
    "connect-broken": () => { provider.connect = fail("Wallet is locked"); },
    "connect-empty": () => { provider.connect = async () => ({ publicKey: publicKey("") }); },
    "none": null,
    // Signing: which route answers, and how.
    "sign-route1": () => { provider.signAndSendTransaction = async (tx) => ({ signature: b64(tx.serialize()) }); },
    "sign-route2": () => {
      provider.request = async ({ method, params }) => ({ signature: method + ":" + params.message });
    },
    "sign-route3": () => { provider.signTransaction = async (tx) => signed(tx, false); },
    "sign-route3-tampered": () => { provider.signTransaction = async (tx) => signed(tx, true); },
    "sign-refused": () => { provider.signAndSendTransaction = fail("Transaction cancelled by the user"); },
    "sign-failing": () => {
      provider.signAndSendTransaction = async () => ({});
      provider.request = fail("boom");
      provider.signTransaction = fail("nope");
    },
  };
  const set = behaviours[behaviour];
  if (set === undefined) throw new Error("no such wallet behaviour: " + behaviour);
  if (set === null) return;
  set();
  if (behaviour !== "connect") window.phantom = { solana: provider };
}

const spool = process.argv[2];

function report(path, value) {
  writeFileSync(path + ".part", JSON.stringify(value));
  renameSync(path + ".part", path);
}

async function visit(browser, [url, behaviour, key, out]) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.addInitScript(install, { behaviour, key });
    const posted = page.waitForResponse((r) => r.request().method() === "POST", { timeout: 20000 });
    await page.goto(url);
    const answer = await posted;
    await page.waitForFunction(() => !/\u2026$/.test(document.getElementById("m").textContent), null,
                               { timeout: 20000 });
    report(out, { status: await page.textContent("#m"), posted: answer.status(), opened: url });
  } catch (e) {
    report(out, { error: String(e) });
  } finally {
    await context.close();
  }
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
try {
  for (;;) {
    let names;
    try {
      names = readdirSync(spool);
    } catch {
      break;  // the test's folder is gone
    }
    if (names.includes("quit")) break;
    const pages = names.filter((n) => n.endsWith(".url")).sort();
    for (const name of pages) {
      const lines = readFileSync(join(spool, name), "utf8").split("\n");
      unlinkSync(join(spool, name));
      await visit(browser, lines);
    }
    if (pages.length === 0) await new Promise((r) => setTimeout(r, 30));
  }
} finally {
  await browser.close();
}
