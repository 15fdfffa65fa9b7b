import type { QueryClient } from "@tanstack/react-query";
import { create } from "zustand";
import { platform } from "../platform/platform";
import { consultationsApi, invalidateConsultations } from "../consultations/consultationsApi";
import { failureText } from "../api/errors";
import {
  defaultSessionDeps,
  ScribeSession,
  type ScribeMode,
  type ScribeSessionDeps,
  type ScribeStatus,
  type TranscriptLine,
} from "./ScribeSession";

export type { ScribeMode, ScribeStatus, TranscriptLine } from "./ScribeSession";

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
export const summaryWarning = "consultation saved, but the summary could not be triggered";

/** The one test every screen uses for "a consultation is recording". */
export function isRecording(status: ScribeStatus): boolean {
  return status === "live" || status === "connecting" || status === "reconnecting";
}

export function speakerId(speaker: string): 1 | 0 | null {
  return speaker === "Doctor" ? 1 : speaker === "Patient" ? 0 : null;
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
};

let sessionDeps: ScribeSessionDeps = defaultSessionDeps;
let ticker: ReturnType<typeof setInterval> | undefined;
// The creation of this recording's consultation: at most one per recording, shared by every line.
let creation: Promise<string> | null = null;

/** For tests: the captures and socket a new session uses. */
export function setScribeSessionDeps(deps: ScribeSessionDeps): void {
  sessionDeps = deps;
}

function stopTicker(): void {
  clearInterval(ticker);
  ticker = undefined;
}

export const useScribeStore = create<ScribeState>()((set, get) => {
  const broadcast = () => {
    const s = get();
    try {
      void platform()
        .events.emit("scribe:state", { status: s.status, elapsed: s.elapsed, mic: s.levels.mic, far: s.levels.far, mode: s.mode })
        .catch(() => undefined);
    } catch {
      // no platform yet: nobody to tell
    }
  };

  const saveLine = (line: FinalLine) => {
    const { resumeId, patientId } = get();
    let target: Promise<string>;
    if (resumeId) target = Promise.resolve(resumeId);
    else {
      if (!creation) {
        const made: Promise<string> = consultationsApi.create(patientId || null).then((r) => {
          if (creation === made) set({ createdId: r.id });
          return r.id;
        });
        creation = made;
      }
      target = creation;
    }
    target
      .then((id) => consultationsApi.saveTranscript(id, line.text, speakerId(line.speaker)))
      .catch(() => set({ statusDetail: syncWarning }));
  };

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

  return {
    ...recordingReset,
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
      set({ statusDetail: "", resumeId, createdId: resumeId, finals: [], interims: {}, elapsed: 0 });
      if (!resumeId) creation = null;
      // Reports of a session that is no longer the store's (a start outlived by its stop) are dropped.
      const session: ScribeSession = new ScribeSession(
        {
          onStatus: (status, detail) => {
            if (get().session !== session) return;
            set({ status, statusDetail: detail ?? "" });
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

    async stop(queryClient) {
      stopTicker();
      const session = get().session;
      if (session) await session.stop();
      set({ session: null, status: "stopped", interims: {}, levels: { mic: 0, far: 0 } });
      try {
        const p = platform();
        void p.scribeWidget.hide().catch(() => undefined);
        void p.focusMainWindow().catch(() => undefined);
      } catch {
        // no windows to arrange
      }
      let id = get().createdId;
      const pending = creation;
      creation = null;
      if (pending) id = await pending.catch(() => null);
      if (!id) {
        set({ createdId: null, finals: [], status: "idle", elapsed: 0 });
        return;
      }
      try {
        await consultationsApi.pause(id);
      } catch {
        set({ statusDetail: summaryWarning });
      }
      set({ status: "idle", elapsed: 0 });
      void invalidateConsultations(queryClient, id);
    },

    reset() {
      stopTicker();
      creation = null;
      set({ ...recordingReset });
    },
  };
});

/** Another name for the same store, for code that reads it outside React. */
export const scribeStore = useScribeStore;
