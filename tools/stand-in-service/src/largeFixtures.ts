// Clinical data at full size, made up on start when asked for (`--fixtures large`): a clinic's whole
// patient list, a long archive, a two-hour consultation with a long note beside a short one, and an
// agent session with hundreds of steps. Nothing here is saved: the next start without the switch
// has only what was typed into it. Deterministic, so two runs measure the same pages.
import type { ConsultationsArea, StandInConsultation, StandInPatient } from "../../../quorval-desktop/ui/tests/e2e/areas/consultations";
import type { BotsArea } from "../../../quorval-desktop/ui/tests/e2e/areas/bots";
import type { ChatArea } from "../../../quorval-desktop/ui/tests/e2e/areas/chat";

/** The ids the page-scale bench opens. */
export const largeIds = {
  longConsultation: "c-long",
  shortConsultation: "c-short",
  session: "s-long",
  conversation: "n-long",
} as const;

export const largeCounts = { patients: 5000, consultations: 3000, longLines: 2000, shortLines: 20, noteWords: 5000, sessionEvents: 600 } as const;

const firstNames = ["Jane", "Omar", "Priya", "Tom", "Aisha", "Li", "Maria", "Kwame", "Sofia", "Ravi", "Ewan", "Hana", "Noah", "Zara", "Felix"];
const lastNames = ["Doe", "Khan", "Patel", "Brown", "Okafor", "Chen", "Garcia", "Mensah", "Rossi", "Iyer", "Reid", "Sato", "Wright", "Ali", "Novak"];
const words = (
  "patient reports intermittent chest tightness on exertion relieved by rest no radiation sweating or palpitations " +
  "history of hypertension on ramipril five milligrams daily adherent mild ankle swelling in the evenings sleeps on two pillows " +
  "non smoker drinks occasionally walks the dog daily examination blood pressure one forty two over eighty eight heart sounds normal " +
  "chest clear plan bloods including lipids and kidney function electrocardiogram today review in two weeks safety net advice given"
).split(" ");

/** A small generator with a fixed seed: the same sequence every run. */
function seeded(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

function sentence(rand: () => number, n: number): string {
  const out: string[] = [];
  for (let i = 0; i < n; i++) out.push(words[Math.floor(rand() * words.length)]);
  const text = out.join(" ");
  return text[0].toUpperCase() + text.slice(1) + ".";
}

/** A note of about `count` words in the shape clinicians write: headed sections, paragraphs, lists. */
export function longNote(count: number, seed = 7): string {
  const rand = seeded(seed);
  const parts: string[] = [];
  let total = 0;
  for (let section = 1; total < count; section++) {
    parts.push(`## Section ${section}`);
    for (let p = 0; p < 3 && total < count; p++) {
      const n = 30 + Math.floor(rand() * 30);
      parts.push(sentence(rand, n) + " " + sentence(rand, 12) + (p === 1 ? " **Important:** " + sentence(rand, 6) : ""));
      total += n + 12;
    }
    parts.push(["- " + sentence(rand, 8), "- " + sentence(rand, 8), "- *" + sentence(rand, 6) + "*"].join("\n"));
    total += 22;
  }
  return parts.join("\n\n");
}

function transcript(lines: number, seed: number): StandInConsultation["transcripts"] {
  const rand = seeded(seed);
  return Array.from({ length: lines }, (_, i) => ({ id: `t${seed}-${i + 1}`, transcript: sentence(rand, 6 + Math.floor(rand() * 18)), speaker_id: i % 2 }));
}

/** Puts the large records into the areas, after whatever they already hold. */
export function addLargeFixtures(areas: { consultations: ConsultationsArea; bots: BotsArea; chat: ChatArea }, userId: string): void {
  const rand = seeded(42);
  const patients: StandInPatient[] = [];
  for (let i = 0; i < largeCounts.patients; i++) {
    const name = `${firstNames[i % firstNames.length]} ${lastNames[Math.floor(i / firstNames.length) % lastNames.length]} ${i + 1}`;
    patients.push({
      id: `pl${i + 1}`,
      full_name: name,
      identifier: i % 3 === 0 ? null : String(4000000000 + i * 7919).replace(/(\d{3})(\d{3})(\d{4})/, "$1 $2 $3"),
      date_of_birth: `19${String(40 + (i % 60)).padStart(2, "0")}-${String(1 + (i % 12)).padStart(2, "0")}-${String(1 + (i % 28)).padStart(2, "0")}`,
      gender: ["Male", "Female", "Non-binary", null][i % 4],
      email: i % 2 ? `patient${i + 1}@example.test` : null,
      updated_at: "2026-12-01T09:00:00Z",
    });
  }
  areas.consultations.patients.push(...patients);

  const consultations: StandInConsultation[] = [];
  const base = Date.parse("2026-12-15T09:00:00Z");
  for (let i = 0; i < largeCounts.consultations; i++) {
    const p = patients[i % patients.length];
    consultations.push({
      id: `cl${i + 1}`,
      title: `Review ${i + 1}: ${words[i % words.length]} ${words[(i * 7) % words.length]}`,
      patient_id: p.id,
      patient_name: p.full_name,
      created_at: new Date(base - i * 3_600_000).toISOString(),
      total_audio_seconds: 60 + Math.floor(rand() * 3000),
      transcripts: transcript(4, 1000 + i),
      reports: [],
      clinical_summary_text: `## Subjective\n${sentence(rand, 14)}\n\n- ${sentence(rand, 6)}\n- ${sentence(rand, 6)}`,
      free_form_text: null,
    });
  }
  const note = longNote(largeCounts.noteWords);
  const summary = `## Subjective\n${sentence(rand, 40)}\n\n## Plan\n- ${sentence(rand, 10)}`;
  consultations.unshift(
    {
      id: largeIds.longConsultation,
      title: "Two-hour review",
      patient_id: patients[0].id,
      patient_name: patients[0].full_name,
      created_at: new Date(base + 3_600_000).toISOString(),
      total_audio_seconds: 7200,
      transcripts: transcript(largeCounts.longLines, 1),
      reports: [],
      clinical_summary_text: summary,
      free_form_text: note,
    },
    {
      id: largeIds.shortConsultation,
      title: "Short review",
      patient_id: patients[1].id,
      patient_name: patients[1].full_name,
      created_at: new Date(base + 1_800_000).toISOString(),
      total_audio_seconds: 240,
      transcripts: transcript(largeCounts.shortLines, 2),
      reports: [],
      clinical_summary_text: summary,
      free_form_text: longNote(200, 3),
    },
  );
  areas.consultations.consultations.push(...consultations);

  // An agent session with tool steps, approvals asked and given, questions and answers.
  const events: Record<string, unknown>[] = [];
  let seq = 0;
  const push = (e: Record<string, unknown>) => events.push({ ...e, seq: seq++ });
  push({ type: "user_message", text: "Work through today's recall list and update each chart." });
  for (let step = 0; events.length < largeCounts.sessionEvents - 2; step++) {
    const call = `call-${step}`;
    switch (step % 6) {
      case 0:
      case 1:
      case 2:
        push({ type: "tool_call", call_id: call, name: ["read_page", "browser_navigate", "search_patients"][step % 3], url: "https://ehr.test/patients/" + step });
        push({ type: "tool_result", call_id: call, result: "ok " + sentence(rand, 5) });
        break;
      case 3:
        push({ type: "text", text: sentence(rand, 20) + " " + sentence(rand, 16) });
        break;
      case 4:
        push({ type: "question", question: `Patient ${step}: ${sentence(rand, 8)}`, options: ["Yes", "No"] });
        push({ type: "user_message", text: step % 2 ? "Yes" : "No" });
        break;
      case 5:
        push({ type: "tool_call", call_id: call, name: "ehr_write", url: "https://ehr.test/patients/" + step });
        push({ type: "tool_result", call_id: call, result: step % 4 ? "ok" : "Denied: the clinician declined" });
        break;
    }
  }
  push({ type: "done", result: "Every recall on the list has been handled." });
  // The bots' area answers the session routes first, so the session lives there.
  areas.bots.sessions.set(largeIds.session, { session_id: largeIds.session, status: "completed", events, pending_approvals: {} });

  areas.chat.add({
    id: largeIds.conversation,
    owner: userId,
    title: "Long conversation",
    messages: Array.from({ length: 60 }, (_, i) => ({
      id: `m${i}`,
      role: i % 2 ? "assistant" : "user",
      content: sentence(rand, i % 2 ? 60 : 12),
      artifacts: {},
    })),
  });
}

/** Whether a record was made here (and so is never saved). */
export function isLargeFixture(id: string): boolean {
  return /^(pl|cl)\d+$/.test(id) || id === largeIds.longConsultation || id === largeIds.shortConsultation;
}
