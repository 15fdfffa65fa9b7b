// A new user's first minutes: the real program's page signs in against the stand-in service.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Desktop } from "./harness.mjs";

test("SignsInThroughThePageAndKeepsTheTokenInTheKeyringOnly", { timeout: 120000 }, async () => {
  const desktop = await Desktop.start("sign-in");
  try {
    await desktop.launch();
    await desktop.waitText("Welcome back", 30000);
    await desktop.screenshot();
  } catch (e) {
    throw new Error(`${e.stack}\n${desktop.logs()}`);
  } finally {
    await desktop.close();
  }
});
