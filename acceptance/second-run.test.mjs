// A newcomer's second `scripts/run --stand-in`: the program and the stand-in both end and start
// again with the stand-in's state kept. The stand-in comes back on its port, the program signs in
// from the keyring and device work is Online again on the same device. Started against another
// service, the program says whose credential it holds instead of staying Offline without a word,
// does not reuse the other service's session, and signing in there registers the computer there.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { eventually, scenario, signIn, StandIn } from "./harness.mjs";

const online = "● Device work: Online";

scenario(test, "ASecondRunIsOnlineAgainAndAnotherServiceIsNamed", "10-second-run", async (desktop) => {
  const first = await desktop.standIn();
  await desktop.launch();
  await signIn(desktop);
  const linked = (service) =>
    eventually("the device's gateway link", async () => (await service.get("/__stand-in/devices")).devices.find((d) => d.link?.up), 30000, 200);
  const device = await linked(first);
  await eventually("Online in the tray", async () => (await desktop.trayLines()).includes(online), 20000, 200);

  // Both end, then start again on the same stand-in state.
  await desktop.quit();
  await first.stop();
  const again = await StandIn.start(desktop.root);
  desktop.service = again;
  assert.equal(again.service_address, first.service_address, "the stand-in took another port");
  await desktop.launch();
  await desktop.waitText("Ada Lovelace", 30000);
  await eventually("Online in the tray after the second start", async () => (await desktop.trayLines()).includes(online), 30000, 200);
  const devices = (await again.get("/__stand-in/devices")).devices;
  assert.deepEqual(devices.map((d) => [d.id, !!d.link?.up]), [[device.id, true]], "the second run registered again");

  // Another service (its own state, so another port): the stored credential is named as another's.
  await desktop.quit();
  await again.stop();
  const other = await StandIn.start(desktop.root, { stateDir: join(desktop.root, "other-stand-in") });
  desktop.service = other;
  assert.notEqual(other.service_address, first.service_address);
  await desktop.launch();
  // The first service's saved session is not sent here.
  await desktop.waitText("Welcome back", 30000);
  const said =
    `Device work is off: this computer was registered with another service (${first.service_address}). ` +
    "Sign in again to register it here.";
  await eventually("the worker's reason", async () => (await desktop.invoke("worker_status"))?.last_error === said, 20000, 200);
  const asked = (await other.get("/__stand-in/requests")).requests.filter((r) => r.path === "/api/v1/auth/me");
  assert.deepEqual(asked, [], "the other service's session was sent here");
  await signIn(desktop);
  await linked(other);
  await eventually("Online in the tray at the other service", async () => (await desktop.trayLines()).includes(online), 30000, 200);
});
