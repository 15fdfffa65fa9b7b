// The browser extension path on a real browser: the stand-in extension installed in a Chromium
// profile, the program built to trust its files finds it, Chromium loads that installed copy (no
// --load-extension: the profile's own record, as the browser keeps it) and
// starts the real native-messaging host from the manifest the program registered; a relay session
// then carries commands from the service to the extension's service worker and their answers back.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { copyFileSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { binDir, buildDir, chromiumVersion, eventually, scenario, startChromium } from "./harness.mjs";
import { relayPeer } from "./relay.mjs";

const run = promisify(execFile);
const fakeExtension = join(binDir, "fake-extension");

scenario(test, "FindsTheTrustedExtensionInChromiumConnectsThroughTheHostAndRelaysCommands", "4-extension", async (desktop) => {
  const started = Date.now();
  const config = desktop.env.XDG_CONFIG_HOME;
  const installed = await run(fakeExtension, ["install", "--config-home", config, "--browser", "chromium"], {
    env: desktop.env,
    timeout: 20000,
  });
  const folder = installed.stdout.trim().split(" ").slice(2).join(" ");
  assert.ok(folder.includes("/Extensions/"), installed.stdout);
  await desktop.launch([], { binary: join(buildDir, "tests", "quorval-desktop-test-trust") });
  const status = () => desktop.invoke("chrome_extension_status");
  await eventually("the extension found and trusted", async () => (await status()).discovery_state === "ready", 30000, 250);

  // Chromium loads the installed copy as its own and starts the host registered for the extension
  // when the extension's worker connects.
  const browser = startChromium(desktop, { userDataDir: join(config, "chromium") });
  let second;
  await eventually("the extension connected", async () => (await status()).discovery_state === "connected", 60000, 250);

  // c2: a title cut inside an emoji leaves a lone surrogate escape; c3: an answer above the frame
  // limit; c4: the connection still carries commands after both.
  const read = (id, extra = {}) => ({ id, method: "page.read", params: { document_id: "d1", frame_id: 0, tab_id: "t1", ...extra } });
  const commands = [read("c1"), read("c2", { cut_title: true }), read("c3", { pad: 1000000 }), read("c4")];
  const relay = await relayPeer("/api/v1/harness/sessions/s1/chrome/relay", commands);
  try {
    await desktop.invoke("chrome_extension_connect", {
      sessionId: "s1",
      relayUrl: relay.url,
      ticket: "t".repeat(40),
      origin: "https://ehr.example",
    });
    await eventually("the answers at the service", () => relay.received.length >= 5, 30000);
    assert.equal(relay.received[1], '{"id":"c1","result":{"title":"Chart","url":"https://ehr.example/chart"}}');
    assert.equal(relay.received[2], '{"id":"c2","result":{"title":"Chart \ufffd","url":"https://ehr.example/chart"}}');
    assert.equal(relay.received[3], '{"error":{"message":"message exceeds size limit"},"id":"c3"}');
    assert.equal(relay.received[4], '{"id":"c4","result":{"title":"Chart","url":"https://ehr.example/chart"}}');
    await desktop.invoke("chrome_extension_disconnect", { sessionId: "s1" });
    // The session ended; the extension's connection stays for the next one.
    assert.equal((await status()).discovery_state, "connected");

    // The extension in a second profile (another Chromium on the same account, whose folder holds
    // the host's manifest as the program registers it in every browser folder it finds): its
    // connection is refused with a reason while the first stays live, and the ambiguity is logged once.
    await run(fakeExtension, ["install", "--config-home", config, "--browser", "google-chrome"], { env: desktop.env, timeout: 20000 });
    const manifest = join("NativeMessagingHosts", "ai.quorval.plavex.json");
    mkdirSync(join(config, "google-chrome", "NativeMessagingHosts"), { recursive: true, mode: 0o700 });
    copyFileSync(join(config, "chromium", manifest), join(config, "google-chrome", manifest));
    await eventually("both profiles found", async () => (await status()).candidate_count === 2, 20000, 250);
    const log = () => desktop.driver.log();
    second = startChromium(desktop, { userDataDir: join(config, "google-chrome"), name: "chromium-2" });
    await eventually("the second profile refused", () => /Refused a (second )?Chrome extension connection/.test(log()), 60000, 250);
    assert.equal((await status()).discovery_state, "connected");
    assert.equal(log().match(/found in 2 Chrome profiles/g)?.length, 1, log());
    assert.ok(!log().includes(JSON.parse(readFileSync(join(desktop.env.XDG_DATA_HOME, "Quorval", "PlavexBridge", "connection.json"), "utf8")).token));
  } finally {
    await relay.close();
    await second?.stop();
    await browser.stop();
  }
  console.log(`${await chromiumVersion()}: scenario ran in ${((Date.now() - started) / 1000).toFixed(1)} s`);
});
