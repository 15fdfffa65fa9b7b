// The browser extension path: the stand-in extension installed in a browser profile, the program
// built to trust its files finds it, and the stand-in behind the real native-messaging host connects;
// a relay session then carries a command from the service to the extension and its answer back.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { join } from "node:path";
import { promisify } from "node:util";
import { binDir, buildDir, eventually, scenario } from "./harness.mjs";
import { relayPeer } from "./relay.mjs";

const run = promisify(execFile);
const fakeExtension = join(binDir, "fake-extension");

scenario(test, "FindsTheTrustedExtensionConnectsThroughTheHostAndRelaysACommand", "4-extension", async (desktop) => {
  const config = desktop.env.XDG_CONFIG_HOME;
  await run(fakeExtension, ["install", "--config-home", config], { env: desktop.env, timeout: 20000 });
  await desktop.launch([], { binary: join(buildDir, "tests", "quorval-desktop-test-trust") });
  const status = () => desktop.invoke("chrome_extension_status");
  await eventually("the extension found and trusted", async () => (await status()).discovery_state === "ready", 30000, 250);

  // The browser starts the stand-in behind the host registered for it.
  const browser = spawn(fakeExtension, ["chrome", "--config-home", config, "--auto"], {
    env: desktop.env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  const lines = [];
  browser.stdout.on("data", (d) => lines.push(...d.toString().split("\n").filter(Boolean)));
  const ended = new Promise((r) => browser.once("exit", r));
  try {
    await eventually("the bridge's ready", () => lines.includes('recv {"protocol":1,"type":"quorval.bridge.ready"}'), 20000);
    await eventually("the extension connected", async () => (await status()).discovery_state === "connected", 20000, 250);

    const command = { id: "c1", method: "page.read", params: { document_id: "d1", frame_id: 0, tab_id: "t1" } };
    const relay = await relayPeer("/api/v1/harness/sessions/s1/chrome/relay", [command]);
    try {
      await desktop.invoke("chrome_extension_connect", {
        sessionId: "s1",
        relayUrl: relay.url,
        ticket: "t".repeat(40),
        origin: "https://ehr.example",
      });
      const forwarded = await eventually("the command at the extension", () => lines.find((l) => l.startsWith('recv {"id":"c1"')), 20000);
      assert.equal(JSON.parse(forwarded.slice(5)).params.task_id, "s1");
      await eventually("the answer at the service", () => relay.received.length >= 2, 20000);
      assert.equal(relay.received[1], '{"id":"c1","result":{"title":"Chart","url":"https://ehr.example/chart"}}');
      await desktop.invoke("chrome_extension_disconnect", { sessionId: "s1" });
      await eventually("the extension's end", () => lines.some((l) => l.startsWith("exit ")), 20000);
    } finally {
      await relay.close();
    }
  } finally {
    browser.kill("SIGKILL");
    await ended;
  }
});
