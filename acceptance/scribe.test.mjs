// The scribe records a consultation with the computer's own sound: a tone plays into the sound
// server's null sink, the program captures it and the page streams it to the speech socket; a line
// the speech service sends back shows in the page and is saved to the consultation.
import { test } from "node:test";
import assert from "node:assert/strict";
import { eventually, mainWindow, scenario, signIn } from "./harness.mjs";

const line = "I've had a cough for a week.";

scenario(test, "RecordsSystemAudioToTheSpeechSocketAndSavesTheTranscriptLine", "3-scribe", async (desktop) => {
  const service = await desktop.standIn();
  desktop.playTone(440);
  await desktop.launch();
  await signIn(desktop);
  await desktop.click(await desktop.byRole("link", "Scribe"));
  await desktop.waitText("Stay present. Leave the record to Quorval.");
  await desktop.waitText("System audio (all output)");
  await desktop.click(await desktop.byLabel("Consent confirmed"));
  await desktop.click(await desktop.byRole("button", "Start consultation"));

  const link = await eventually(
    "audio on the speech socket",
    async () => (await service.get("/__stand-in/speech")).connections.find((c) => c.audio_bytes > 32000),
    30000,
    200,
  ).catch(async (e) => {
    // Whether the page still answers tells a held-up program (nothing answers) from a capture that
    // stalled in a live page (the timer runs, the meters stay dark).
    const page = await Promise.race([
      desktop.script(
        `return [...document.querySelectorAll('[aria-label="Elapsed time"], [role="meter"]')].map((n) => (n.getAttribute("aria-label") || "") + "=" + (n.getAttribute("aria-valuenow") ?? n.textContent)).join(", ");`,
      ),
      new Promise((resolve) => setTimeout(() => resolve("the page did not answer within 5 s"), 5000)),
    ]).catch((err) => `the page script failed: ${err.message}`);
    const speech = await service.get("/__stand-in/speech").catch(() => null);
    throw new Error(`${e.message}; page: ${page}; speech socket: ${JSON.stringify(speech)}`);
  });
  assert.equal(link.closed, false);
  // The program opened the socket: the token in the upgrade's Authorization field, not a subprotocol.
  assert.equal(link.authorization, "Bearer");
  assert.equal(link.protocol, null);
  assert.equal(link.query.channels, "2");
  await desktop.waitText("Recording consultation");

  await service.post("/__stand-in/speech/transcript", { text: line, is_final: true, channel_index: 1 });
  await desktop.waitText(line);
  const saved = await eventually(
    "the line saved to the consultation",
    async () => {
      const c = await service.get("/__stand-in/consultations");
      return c.transcripts.length ? c : false;
    },
    15000,
    200,
  );
  assert.equal(saved.created.length, 1);
  assert.deepEqual(saved.transcripts.map((t) => [t.id, t.transcript]), [[saved.created[0].id, line]]);

  // Closed into the tray while recording: the scribe widget shows, the tray says a recording runs,
  // and the widget window is told only of changes (no line a second in the log).
  const programLog = () => desktop.children.filter((c) => c.name.startsWith("webdriver")).at(-1).log();
  await desktop.invoke("plugin:window|hide", { label: "main" });
  await eventually("the main window gone", async () => !(await mainWindow(desktop)).viewable, 10000, 200);
  await eventually("the scribe widget on screen", async () => (await mainWindow(desktop, "Quorval Scribe")).viewable, 10000, 200);
  await eventually(
    "the tray's recording line",
    async () => (await desktop.trayLines()).includes("● Recording a consultation — open it"),
    10000,
    200,
  );
  const shownAt = programLog().split("\n").length;
  // The recording's own clock runs on 3 s: the page's widget check (every 700 ms) ran several times.
  const elapsed = () =>
    desktop.script(`const t = document.querySelector('[aria-label="Elapsed time"]')?.textContent ?? "";
      const m = t.match(/(\\d+):(\\d+)/); return m ? Number(m[1]) * 60 + Number(m[2]) : null;`);
  const from = await eventually("the recording's elapsed time", elapsed, 10000, 200);
  await eventually("3 s more of recording", async () => (await elapsed()) >= from + 3, 15000, 200);
  await desktop.screenshot("3-scribe-main-hidden");
  // The widget window is made by its first show, so its page loads after it: only shows and hides
  // count here.
  const later = programLog().split("\n").slice(shownAt - 1).filter((l) => /window scribe-widget: (show|hide)/.test(l));
  assert.deepEqual(later, [], "the widget window was told again what it already was");
  assert.equal(programLog().split("\n").filter((l) => l.includes("window scribe-widget: show")).length, 1);

  await desktop.invoke("plugin:window|show", { label: "main" });
  await eventually("the scribe widget gone with the main window back", async () => !(await mainWindow(desktop, "Quorval Scribe")).viewable, 10000, 200);
});
