import type { QueryClient } from "@tanstack/react-query";
import { create } from "zustand";
import { platform } from "../platform/platform";
import { consultationsApi, invalidateConsultations } from "../consultations";
import { failureText } from "../api/errors";
import { useSessionStore } from "../state/sessionStore";
import { TranscriptOutbox, type InterruptedRecording, type OutboxState, type RefusedLine } from "./transcriptOutbox";
import {
  defaultSessionDeps,
  ScribeSession,
  type ScribeMode,
  type ScribeSessionDeps,
  type ScribeStatus,
  type TranscriptLine,
} from "./ScribeSession";

export type { ScribeMode, ScribeStatus, TranscriptLine } from "./ScribeSession";
export type { InterruptedRecording, RefusedLine } from "./transcriptOutbox";

/** What End found still on its way, asked about before the recording ends. */
export interface EndQuestion {
  /** Seconds of captured audio the transcription has not received (the link is down). */
  audioSeconds: number;
  /** Final lines not saved yet. */
  lines: number;
}

export interface FinalLine extends TranscriptLine {
  id: string;
  ts: number;
}

export interface ScribeState {
  session: ScribeSession | null;
  status: ScribeStatus;
  statusDetail: string;
  finals: FinalLine[];
  interims: Record<number, { speaker: string; text: string }>;
  levels: { mic: number; far: number };
  elapsed: number;
  mode: ScribeMode;
  selectedPid: number | null;
  patientId: string;
  consent: boolean;
  createdId: string | null;
  resumeId: string | null;
  /** Final lines not yet on the service; they are retried until they are. */
  unsynced: number;
  /** The last try to send a line failed. */
  syncFailing: boolean;
  /** Lines the service refused for good, kept aside for the user. */
  refused: RefusedLine[];
  /** A recording the last page left open (reloaded or crashed while recording). */
  interrupted: InterruptedRecording | null;
  /** The outage outlasted the buffer: the oldest audio has been dropped. */
  audioLost: boolean;
  /** End was asked for while audio or lines were still on their way. */
  endQuestion: EndQuestion | null;
  /** Ends the recording, or first asks (`endQuestion`) when that would lose audio or leave lines waiting. */
  requestEnd(queryClient: QueryClient): Promise<void>;
  keepRecording(): void;
  retryRefused(index: number): void;
  resumeInterrupted(): Promise<void>;
  endInterrupted(queryClient: QueryClient): Promise<void>;
  setStatusDetail(detail: string): void;
  setMode(mode: ScribeMode): void;
  setSelectedPid(pid: number | null): void;
  setPatientId(id: string): void;
  setConsent(consent: boolean): void;
  start(options?: { resumeId?: string }): Promise<void>;
  stop(queryClient: QueryClient): Promise<void>;
  reset(): void;
}

export const syncWarning = "warning: a transcript line failed to sync";

/** The warning shown while lines wait, and on End while they still do. */
export function unsyncedText(n: number): string {
  return n === 1
    ? "1 transcript line is not saved yet — Quorval keeps trying while this consultation is open."
    : `${n} transcript lines are not saved yet — Quorval keeps trying while this consultation is open.`;
}
export const summaryWarning = "consultation saved, but the summary could not be triggered";

/** The one test every screen uses for "a consultation is recording". */
export function isRecording(status: ScribeStatus): boolean {
  return status === "live" || status === "connecting" || status === "reconnecting";
}

/**
 * The saved speaker of a line: 1 the clinician, 0 the patient (virtual), and for the room's
 * speakers told apart in person, 2 for "Speaker 1", 3 for "Speaker 2" and so on; null unknown.
 */
export function speakerId(speaker: string): number | null {
  if (speaker === "Doctor") return 1;
  if (speaker === "Patient") return 0;
  const n = /^Speaker (\d{1,2})$/.exec(speaker);
  return n && Number(n[1]) >= 1 ? Number(n[1]) + 1 : null;
}

/** How much audio End would lose, in whole minutes where there are any. */
export function bufferedAudioText(seconds: number): string {
  const minutes = Math.round(seconds / 60);
  const amount = minutes < 1 ? "Less than a minute" : minutes === 1 ? "1 minute" : `${minutes} minutes`;
  return `${amount} of audio has not reached the transcription yet; ending now loses it.`;
}

const recordingReset = {
  session: null,
  status: "idle" as ScribeStatus,
  statusDetail: "",
  finals: [] as FinalLine[],
  interims: {},
  levels: { mic: 0, far: 0 },
  elapsed: 0,
  createdId: null,
  resumeId: null,
  audioLost: false,
  endQuestion: null as EndQuestion | null,
};

let sessionDeps: ScribeSessionDeps = defaultSessionDeps;
let ticker: ReturnType<typeof setInterval> | undefined;

function pageStorage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

/** For tests: the captures and socket a new session uses. */
export function setScribeSessionDeps(deps: ScribeSessionDeps): void {
  sessionDeps = deps;
}

function stopTicker(): void {
  clearInterval(ticker);
  ticker = undefined;
}

// Declared before the store and wired to it just after: the outbox outlives any one recording.
let reportOutbox: (state: OutboxState) => void = () => undefined;
const outbox = new TranscriptOutbox({
  post: (id, line) => consultationsApi.saveTranscript(id, line.text, line.speakerId),
  create: async (patientId) => (await consultationsApi.create(patientId)).id,
  saved: async (id) => ((await consultationsApi.get(id)).transcripts ?? []).map((t) => ({ text: t.transcript, speakerId: t.speaker_id ?? null })),
  storage: pageStorage(),
  onChange: (state) => reportOutbox(state),
});

export const useScribeStore = create<ScribeState>()((set, get) => {
  const broadcast = () => {
    const s = get();
    try {
      void platform()
        .events.emit("scribe:state", { status: s.status, elapsed: s.elapsed, mic: s.levels.mic, far: s.levels.far, mode: s.mode, audioLost: s.audioLost })
        .catch(() => undefined);
    } catch {
      // no platform yet: nobody to tell
    }
  };

  const saveLine = (line: FinalLine) => outbox.add({ text: line.text, speakerId: speakerId(line.speaker) });

  const onTranscript = (line: TranscriptLine) => {
    if (line.isFinal) {
      const final: FinalLine = { ...line, id: crypto.randomUUID(), ts: Date.now() };
      const interims = { ...get().interims };
      delete interims[line.track];
      set({ finals: [...get().finals, final], interims });
      saveLine(final);
    } else {
      set({ interims: { ...get().interims, [line.track]: { speaker: line.speaker, text: line.text } } });
    }
  };

  const pause = async (consultation: string, queryClient: QueryClient) => {
    try {
      await consultationsApi.pause(consultation);
      if (get().statusDetail === summaryWarning) set({ statusDetail: "" });
    } catch {
      set({ statusDetail: summaryWarning });
    }
    void invalidateConsultations(queryClient, consultation);
  };

  return {
    ...recordingReset,
    unsynced: 0,
    syncFailing: false,
    refused: [],
    interrupted: null,
    mode: "virtual",
    selectedPid: null,
    patientId: "",
    consent: false,
    setStatusDetail: (statusDetail) => set({ statusDetail }),
    setMode: (mode) => set({ mode }),
    setSelectedPid: (selectedPid) => set({ selectedPid }),
    setPatientId: (patientId) => set({ patientId }),
    setConsent: (consent) => set({ consent }),

    async start(options) {
      const resumeId = options?.resumeId ?? null;
      set({ statusDetail: "", resumeId, createdId: resumeId, finals: [], interims: {}, elapsed: 0, audioLost: false, endQuestion: null });
      outbox.begin({ userId: useSessionStore.getState().user?.id ?? "", consultationId: resumeId, patientId: get().patientId || null, mode: get().mode });
      // Reports of a session that is no longer the store's (a start outlived by its stop) are dropped.
      const session: ScribeSession = new ScribeSession(
        {
          onStatus: (status, detail) => {
            if (get().session !== session) return;
            set({ status, statusDetail: detail ?? "", audioLost: status !== "live" && session.audioLost });
            // The link is back: so, most likely, is the way to the service.
            if (status === "live") {
              outbox.kick();
              // The buffer went out with the open: End no longer loses any audio.
              const q = get().endQuestion;
              if (q && q.audioSeconds > 0) set({ endQuestion: q.lines > 0 ? { audioSeconds: 0, lines: q.lines } : null });
            }
            broadcast();
          },
          onLevels: (levels) => {
            if (get().session === session) set({ levels });
          },
          onTranscript: (line) => {
            if (get().session === session) onTranscript(line);
          },
        },
        sessionDeps,
      );
      get().session?.stop().catch(() => undefined);
      set({ session });
      stopTicker();
      ticker = setInterval(() => {
        set({ elapsed: get().elapsed + 1 });
        broadcast();
      }, 1000);
      const { mode, selectedPid } = get();
      try {
        await session.start({
          mode,
          targetPid: selectedPid,
          getToken: async () => (await consultationsApi.deepgramToken()).token,
        });
      } catch (error) {
        if (get().session !== session) return;
        stopTicker();
        set({ session: null, status: "error", statusDetail: failureText(error) });
        broadcast();
      }
    },

    async requestEnd(queryClient) {
      const session = get().session;
      const audioSeconds = session && !session.opened ? session.pendingSeconds : 0;
      // Lines merely on their way are given their moment by stop; only lines that fail are asked about.
      const lines = get().syncFailing ? outbox.unsynced : 0;
      if (!session || (audioSeconds === 0 && lines === 0)) return get().stop(queryClient);
      set({ endQuestion: { audioSeconds, lines } });
      // Asked from the widget: the question is in the main window.
      try {
        void platform().focusMainWindow().catch(() => undefined);
      } catch {
        // no windows to arrange
      }
    },

    keepRecording: () => set({ endQuestion: null }),

    retryRefused: (index) => outbox.retryRefused(index),

    async resumeInterrupted() {
      const waiting = outbox.interrupted;
      if (!waiting) return;
      // Its consultation is made with its first line: wait for that before resuming into it.
      if (!waiting.consultationId) await outbox.drained();
      const id = outbox.interrupted?.consultationId ?? null;
      const mode = outbox.interrupted?.mode;
      outbox.settleInterrupted();
      // The same way it was recorded: the room's microphone, or the call with its system audio.
      if (mode === "virtual" || mode === "in-person") set({ mode });
      if (id) await get().start({ resumeId: id });
    },

    async endInterrupted(queryClient) {
      if (!outbox.interrupted) return;
      const id = await outbox.finishInterrupted();
      if (id) await pause(id, queryClient);
      if (!isRecording(get().status)) outbox.close();
    },

    async stop(queryClient) {
      stopTicker();
      const session = get().session;
      set({ endQuestion: null });
      if (session) await session.stop();
      set({ session: null, status: "stopped", interims: {}, levels: { mic: 0, far: 0 }, audioLost: false });
      try {
        const p = platform();
        void p.scribeWidget.hide().catch(() => undefined);
        void p.focusMainWindow().catch(() => undefined);
      } catch {
        // no windows to arrange
      }
      // Lines still on their way are given a short while; what remains keeps going afterwards and
      // the summary is asked for once it is all there.
      if (outbox.unsynced > 0) {
        set({ statusDetail: unsyncedText(outbox.unsynced) });
        await outbox.drained(10000);
      }
      const id = outbox.target ?? get().createdId;
      if (!id && outbox.unsynced === 0) {
        outbox.close();
        set({ createdId: null, finals: [], status: "idle", elapsed: 0 });
        return;
      }
      set({ status: "idle", elapsed: 0, ...(id ? { createdId: id } : {}) });
      const finish = async (consultation: string) => {
        await pause(consultation, queryClient);
        outbox.close();
      };
      if (outbox.unsynced === 0 && id) {
        await finish(id);
        return;
      }
      set({ statusDetail: unsyncedText(outbox.unsynced) });
      void outbox.drained().then(() => {
        const target = outbox.target;
        if (target) void finish(target);
      });
    },

    reset() {
      stopTicker();
      set({ ...recordingReset, unsynced: outbox.unsynced, syncFailing: false });
    },
  };
});

reportOutbox = ({ unsynced, consultationId, failing, refused, interrupted }) => {
  const s = useScribeStore.getState();
  const patch: Partial<ScribeState> = { unsynced, syncFailing: failing, refused, interrupted };
  if (consultationId && !s.resumeId && s.createdId !== consultationId && isRecording(s.status)) patch.createdId = consultationId;
  // The recording's own warning while a line fails, gone once every line is through.
  if (failing && unsynced > 0 && !s.statusDetail) patch.statusDetail = syncWarning;
  if (unsynced === 0 && (s.statusDetail.includes("not saved yet") || s.statusDetail === syncWarning)) patch.statusDetail = "";
  useScribeStore.setState(patch);
};

/** Tries waiting lines at once: the service or the network is reachable again. */
export function retryTranscriptLines(): void {
  outbox.kick();
}

// A reload, or a sign-in after one, picks up the lines the last page of this user left unsent.
let restoredFor: string | null = null;
const restoreFor = (userId: string | undefined) => {
  if (!userId || restoredFor === userId) return;
  restoredFor = userId;
  outbox.restore(userId);
};
restoreFor(useSessionStore.getState().user?.id);
useSessionStore.subscribe((s) => restoreFor(s.user?.id));
if (typeof window !== "undefined") window.addEventListener("online", () => outbox.kick());

/** Another name for the same store, for code that reads it outside React. */
export const scribeStore = useScribeStore;
