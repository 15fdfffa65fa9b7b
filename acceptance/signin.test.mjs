// A new user's first minutes: the real program's page signs in against the stand-in service, and the
// session token it gets is kept by the system keyring, never in a file.
import { test } from "node:test";
import assert from "node:assert/strict";
import { eventually, scenario, signIn } from "./harness.mjs";

scenario(test, "SignsInThroughThePageAndKeepsTheTokenInTheKeyringOnly", "1-sign-in", async (desktop) => {
  const service = await desktop.standIn();
  await desktop.launch();
  await signIn(desktop);

  const login = (await service.get("/__stand-in/requests")).requests.filter((r) => r.path === "/api/v1/auth/login");
  assert.deepEqual(login.map((r) => r.status), [200]);

  const token = await eventually("the session token in the keyring", async () => {
    const issued = service.sessions();
    // The page's values are JSON text (the saved session an object naming its service); the
    // program's own secrets need not be.
    const value = (s) => {
      try {
        const v = JSON.parse(s);
        return typeof v === "object" && v ? v.token : v;
      } catch {
        return s;
      }
    };
    const kept = (await desktop.keyringSecrets()).map(value);
    return kept.find((s) => issued.includes(s));
  });
  assert.deepEqual(desktop.filesHolding(token), [], "a file holds the session token");
  await desktop.waitText("Ada");
});
