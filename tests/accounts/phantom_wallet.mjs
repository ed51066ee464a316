// The user's browser with a stand-in Phantom extension, for the wallet page tests: opens the page at
// argv[2] in Debian's chromium (driven by playwright-core) with a fake wallet provider put in place
// before the page's own scripts, as the extension does, waits until the page has posted its answer
// and shown its last status, and writes {status, posted} (or {error}) as JSON to $KORRIN_FAKE_DOM.
//   KORRIN_FAKE_WALLET      the provider's behaviour (see `install` below)
//   KORRIN_FAKE_WALLET_KEY  the public key the wallet is connected to
import { writeFileSync, renameSync } from "node:fs";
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

const out = process.env.KORRIN_FAKE_DOM;
const report = (value) => {
  writeFileSync(out + ".part", JSON.stringify(value));
  renameSync(out + ".part", out);
};

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
try {
  const page = await browser.newPage();
  await page.addInitScript(install, {
    behaviour: process.env.KORRIN_FAKE_WALLET,
    key: process.env.KORRIN_FAKE_WALLET_KEY || "",
  });
  const posted = page.waitForResponse((r) => r.request().method() === "POST", { timeout: 20000 });
  await page.goto(process.argv[2]);
  const answer = await posted;
  await page.waitForFunction(() => !/…$/.test(document.getElementById("m").textContent), null, { timeout: 20000 });
  report({ status: await page.textContent("#m"), posted: answer.status() });
} catch (e) {
  report({ error: String(e) });
} finally {
  await browser.close();
}
