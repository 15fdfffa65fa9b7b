// The scribe records a consultation with the computer's own sound: a tone plays into the sound
// server's null sink, the program captures it and the page streams it to the speech socket; a line
// the speech service sends back shows in the page and is saved to the consultation.
import { test } from "node:test";
import assert from "node:assert/strict";
import { eventually, scenario, signIn } from "./harness.mjs";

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
  assert.equal(link.protocol, "bearer");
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
});
