import { describe, expect, it, vi } from "vitest";
import type { QuitCheckAnswer } from "../../src/platform/platform";
import { fakePlatform, fakeWorker } from "./fakeWorker";

/** The page's quit answer over a fake platform: the program's question in, the page's answer out. */
async function load() {
  vi.resetModules();
  const { setPlatform } = await import("../../src/platform/platform");
  const fake = fakePlatform(fakeWorker());
  const listeners = new Map<string, (payload: unknown) => void>();
  const answers: QuitCheckAnswer[] = [];
  setPlatform({
    ...fake.platform,
    events: {
      emit: async () => undefined,
      listen: async (name, cb) => {
        listeners.set(name, cb as (payload: unknown) => void);
        return () => void listeners.delete(name);
      },
    },
    tray: { setMenu: async () => undefined, answerQuitCheck: async (a) => void answers.push(a) },
  });
  const { installQuitCheck } = await import("../../src/app/quitCheck");
  const { useRecordingFlag } = await import("../../src/state/recording");
  const { useSessionStore } = await import("../../src/state/sessionStore");
  const { useNoteDrafts, noteDraftKey } = await import("../../src/consultations/noteDrafts");
  const { PendingEdit } = await import("../../src/ui/clinicalWrite");
  installQuitCheck();
  await new Promise((r) => setTimeout(r, 0));
  const ask = async (payload: unknown) => {
    const before = answers.length;
    listeners.get("app://quit-check")?.(payload);
    await vi.waitFor(() => expect(answers.length).toBeGreaterThan(before));
    return answers.at(-1);
  };
  // Questions without a usable number go unanswered: sent before one that is answered, they add nothing.
  const askUnanswerable = (payload: unknown) => listeners.get("app://quit-check")?.(payload);
  return { ask, askUnanswerable, answers, useRecordingFlag, useSessionStore, useNoteDrafts, noteDraftKey, PendingEdit };
}

describe("the page's answer to the quit question", () => {
  it("SaysWhatAQuitWouldLoseAndIgnoresQuestionsWithoutANumber", async () => {
    sessionStorage.clear();
    const page = await load();
    page.useSessionStore.setState({ status: "signed-in", user: { id: "u1" } as never });
    expect(await page.ask({ id: 7 })).toEqual({ id: 7, recording: false, unsaved: false });

    for (const bad of [null, {}, { id: "7" }, { id: 1.5 }]) page.askUnanswerable(bad);

    page.useRecordingFlag.getState().setRecording(true);
    expect(await page.ask({ id: 8 })).toEqual({ id: 8, recording: true, unsaved: false });
    expect(page.answers.map((a) => a.id)).toEqual([7, 8]);
    page.useRecordingFlag.getState().setRecording(false);

    // Another clinician's draft is not this one's to lose; this one's is.
    page.useNoteDrafts.getState().put(page.noteDraftKey("u2", "c1", "notes"), "theirs");
    expect((await page.ask({ id: 9 }))?.unsaved).toBe(false);
    page.useNoteDrafts.getState().put(page.noteDraftKey("u1", "c1", "notes"), "mine");
    expect((await page.ask({ id: 10 }))?.unsaved).toBe(true);
    page.useNoteDrafts.getState().drop(page.noteDraftKey("u1", "c1", "notes"));

    // An edit the service does not hold yet, until it is saved.
    const edit = new page.PendingEdit(async () => undefined, 1200, { set: () => 0, clear: () => undefined });
    edit.edit("text");
    expect((await page.ask({ id: 11 }))?.unsaved).toBe(true);
    expect(await edit.flush()).toBe(true);
    expect(await page.ask({ id: 12 })).toEqual({ id: 12, recording: false, unsaved: false });
  });
});
