import { clinicalWrite } from "../ui/clinicalWrite";
import type { QueryClient } from "@tanstack/react-query";
import { plural } from "../ui/format";
import { ownedStore } from "../ui/stores";
import { useUnsentLines } from "./unsentLines";
import { platform } from "../platform/platform";
import { consultationsApi, invalidateConsultations } from "../consultations";
import { failureText } from "../api/errors";
import { onServiceBack } from "../api/reachability";
import { useSessionStore } from "../state/sessionStore";
import { onUserScopeEnd, userScopeEnding, type ScopeEnd } from "../state/userScope";
import { isRecordingPhase, nextRecordingState, type RecordingEvent, type RecordingPhase } from "./recordingMachine";
import { TranscriptOutbox, type InterruptedRecording, type OutboxState, type RefusedLine } from "./transcriptOutbox";
import {
  defaultSessionDeps,
  ScribeSession,
  type ScribeMode,
  type ScribeSessionDeps,
  type TranscriptLine,
} from "./ScribeSession";

export type { ScribeMode, TranscriptLine } from "./ScribeSession";
export type { RecordingPhase } from "./recordingMachine";
/** The recording's state, as the machine keeps it. */
export type ScribeStatus = RecordingPhase;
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
  /** The microphone has stopped delivering: nothing is captured, the patient's audio included. */
  micSilent: boolean;
  /** The computer's sound ended by itself: the far side of the call is not recorded until it restarts. */
  farEnded: boolean;
  statusDetail: string;
  finals: FinalLine[];
  interims: Record<number, { speaker: string; text: string }>;
  levels: { mic: number; far: number };
  elapsed: number;
  mode: ScribeMode;
  selectedPid: number | null;
  patientId: string;
  /** The chosen patient's name, for the setup to show it while the list has not (or not yet) got it. */
  patientName: string;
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
  setPatientId(id: string, name?: string): void;
  setConsent(consent: boolean): void;
  start(options?: { resumeId?: string }): Promise<void>;
  /** Ends the recording; a second call while one ends (or with nothing recording) does nothing. */
  stop(queryClient?: QueryClient): Promise<void>;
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

/** The one test every screen uses for "a consultation is recording" (or is being ended). */
export function isRecording(status: ScribeStatus): boolean {
  return isRecordingPhase(status);
}

/**
 * The saved speaker of a line: 1 the clinician, 0 the patient (virtual), null for anyone else: the
 * room's speakers told apart in person are "Speaker 1", "Speaker 2" on the live view only, as the
 * service takes no speaker number beyond these.
 */
export function speakerId(speaker: string): number | null {
  if (speaker === "Doctor") return 1;
  if (speaker === "Patient") return 0;
  return null;
}

export const farEndedText =
  "The computer's sound has stopped being recorded — the other side of the call is not being captured. Quorval is starting it again.";

export const micSilentText =
  "The microphone has gone silent — nothing is being captured, the patient's audio included. Quorval is opening it again.";

/** How much audio End would lose, in whole minutes where there are any. */
export function bufferedAudioText(seconds: number): string {
  const minutes = Math.round(seconds / 60);
  const amount = minutes < 1 ? "Less than a minute" : plural(minutes, "minute");
  return `${amount} of audio has not reached the transcription yet; ending now loses it.`;
}

const recordingReset = {
  session: null,
  status: "idle" as ScribeStatus,
  micSilent: false,
  farEnded: false,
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
  // The outbox sends one line at a time per consultation, under the write primitive like any write.
  post: (id, line) => clinicalWrite("transcript-line:" + id, () => consultationsApi.saveTranscript(id, line.text, line.speakerId)),
  create: async (patientId, key) => (await clinicalWrite("consultation-create:" + key, () => consultationsApi.create(patientId, key))).id,
  saved: async (id) => ((await consultationsApi.get(id)).transcripts ?? []).map((t) => ({ text: t.transcript, speakerId: t.speaker_id ?? null })),
  storage: pageStorage(),
  onChange: (state) => reportOutbox(state),
});

// One summary request per recording: End, "End consultation" on an interrupted recording and
// sign-out all ask through here, so whichever comes second waits for the first instead of asking
// again. A new recording (Start, Resume) may ask once more.
let lastPause: { consultation: string; run: Promise<boolean> } | null = null;
function pauseOnce(consultation: string): Promise<boolean> {
  if (lastPause?.consultation === consultation) return lastPause.run;
  const run: Promise<boolean> = clinicalWrite("consultation-pause:" + consultation, () => consultationsApi.pause(consultation)).then(
    () => true,
    () => {
      // A failed request may be asked again.
      if (lastPause?.run === run) lastPause = null;
      return false;
    },
  );
  lastPause = { consultation, run };
  return run;
}

function broadcast(): void {
  const s = useScribeStore.getState();
  try {
    void platform()
      .events.emit("scribe:state", {
        status: s.status,
        elapsed: s.elapsed,
        mic: s.levels.mic,
        far: s.levels.far,
        mode: s.mode,
        audioLost: s.audioLost,
        micSilent: s.micSilent,
        farEnded: s.farEnded,
      })
      .catch(() => undefined);
  } catch {
    // no platform yet: nobody to tell
  }
}

/** The one way the recording's state changes: false (and nothing changes) when not allowed now. */
function dispatch(event: RecordingEvent, patch: Partial<ScribeState> = {}): boolean {
  const s = useScribeStore.getState();
  const next = nextRecordingState({ phase: s.status, micSilent: s.micSilent }, event);
  if (!next) return false;
  useScribeStore.setState({ ...patch, status: next.phase, micSilent: next.micSilent });
  broadcast();
  return true;
}

function arrangeWindows(): void {
  try {
    const p = platform();
    void p.scribeWidget.hide().catch(() => undefined);
    void p.focusMainWindow().catch(() => undefined);
  } catch {
    // no windows to arrange
  }
}

// The capture being stopped by an End, for a sign-out that comes while it runs.
let stoppingCapture: Promise<void> | null = null;

/** Stops the captures and the link (the last results are waited for) while the state is "ending". */
function stopCapture(): Promise<void> {
  stopTicker();
  const session = useScribeStore.getState().session;
  const run = async () => {
    if (session) await session.stop();
    useScribeStore.setState({ session: null, interims: {}, levels: { mic: 0, far: 0 }, audioLost: false, endQuestion: null });
    arrangeWindows();
  };
  stoppingCapture = run().finally(() => {
    stoppingCapture = null;
  });
  return stoppingCapture;
}

export const useScribeStore = ownedStore<ScribeState>((set, get) => {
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

  const pause = async (consultation: string, queryClient?: QueryClient) => {
    if (await pauseOnce(consultation)) {
      if (get().statusDetail === summaryWarning) set({ statusDetail: "" });
    } else set({ statusDetail: summaryWarning });
    if (queryClient) void invalidateConsultations(queryClient, consultation);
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
    patientName: "",
    consent: false,
    setStatusDetail: (statusDetail) => set({ statusDetail }),
    setMode: (mode) => set({ mode }),
    setSelectedPid: (selectedPid) => set({ selectedPid }),
    setPatientId: (patientId, patientName) => set({ patientId, patientName: patientId ? (patientName ?? "") : "" }),
    setConsent: (consent) => set({ consent }),

    async start(options) {
      const resumeId = options?.resumeId ?? null;
      // Nothing of the user starts while their scope ends: a Start during sign-out opens no microphone.
      if (useSessionStore.getState().signingOut || userScopeEnding()) return;
      // One recording at a time: a start while one starts, records or ends changes nothing.
      if (
        !dispatch("start", {
          statusDetail: "",
          resumeId,
          createdId: resumeId,
          finals: [],
          interims: {},
          elapsed: 0,
          audioLost: false,
          endQuestion: null,
        })
      )
        return;
      lastPause = null;
      const { mode, selectedPid, patientId } = get();
      outbox.begin({ userId: useSessionStore.getState().user?.id ?? "", consultationId: resumeId, patientId: patientId || null, mode });
      // The patient and the consent were this consultation's: the next one is set up afresh.
      set({ patientId: "", patientName: "", consent: false });
      // Reports of a session that is no longer the store's (a start outlived by its stop) are dropped.
      const session: ScribeSession = new ScribeSession(
        {
          onStatus: (status, detail) => {
            if (get().session !== session) return;
            if (status === "live") {
              dispatch("opened", { statusDetail: detail ?? "", audioLost: false });
              // The link is back: so, most likely, is the way to the service.
              outbox.kick();
              // The buffer went out with the open: End no longer loses any audio.
              const q = get().endQuestion;
              if (q && q.audioSeconds > 0) set({ endQuestion: q.lines > 0 ? { audioSeconds: 0, lines: q.lines } : null });
            } else if (status === "reconnecting") {
              dispatch("dropped", { statusDetail: detail ?? "", audioLost: session.audioLost });
            }
          },
          onLevels: (levels) => {
            if (get().session === session) set({ levels });
          },
          onTranscript: (line) => {
            if (get().session === session) onTranscript(line);
          },
          onMicrophone: (delivering) => {
            if (get().session === session) dispatch(delivering ? "mic-back" : "mic-silent");
          },
          onSystemAudio: (recording) => {
            if (get().session !== session) return;
            set({ farEnded: !recording });
            broadcast();
          },
        },
        sessionDeps,
      );
      set({ session });
      stopTicker();
      ticker = setInterval(() => {
        set({ elapsed: get().elapsed + 1 });
        broadcast();
      }, 1000);
      try {
        await session.start({
          mode,
          targetPid: selectedPid,
          getToken: async () => (await consultationsApi.deepgramToken()).token,
        });
      } catch (error) {
        if (get().session !== session) return;
        stopTicker();
        dispatch("failed", { session: null, statusDetail: failureText(error) });
      }
    },

    async requestEnd(queryClient) {
      const s = get();
      if (s.status !== "starting" && s.status !== "live" && s.status !== "reconnecting") return;
      const session = s.session;
      const audioSeconds = session && !session.opened ? session.pendingSeconds : 0;
      // Lines merely on their way are given their moment by stop; only lines that fail are asked about.
      const lines = s.syncFailing ? outbox.unsynced : 0;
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
      // One End: a second press, the widget's stop or a sign-out while this one runs do nothing more.
      if (!dispatch("end", { endQuestion: null })) return;
      const recording = outbox.recordingKey;
      await stopCapture();
      // Lines still on their way are given a short while; what remains keeps going afterwards and
      // the summary is asked for once it is all there.
      if (outbox.unsynced > 0) {
        set({ statusDetail: unsyncedText(outbox.unsynced) });
        await outbox.drained(10000);
      }
      if (get().status !== "ending") return;
      const id = outbox.target ?? get().createdId;
      if (!id && outbox.unsynced === 0) {
        outbox.close(recording);
        dispatch("ended", { createdId: null, finals: [], elapsed: 0 });
        return;
      }
      const finish = async (consultation: string) => {
        await pause(consultation, queryClient);
        outbox.close(recording);
      };
      if (outbox.unsynced === 0 && id) {
        // The summary is asked for before the screen leaves "Ending…": Resume cannot overtake it.
        await finish(id);
        dispatch("ended", { elapsed: 0, createdId: id });
        return;
      }
      dispatch("ended", { elapsed: 0, statusDetail: unsyncedText(outbox.unsynced), ...(id ? { createdId: id } : {}) });
      void outbox.drained().then(() => {
        if (outbox.recordingKey !== recording) return;
        const target = outbox.target;
        if (target) void finish(target);
      });
    },

    reset() {
      if (isRecording(get().status)) return;
      stopTicker();
      set({ ...recordingReset, unsynced: outbox.unsynced, syncFailing: false });
    },
  };
});

// The banner's count of waiting lines follows the store's.
useScribeStore.subscribe((s) => {
  if (useUnsentLines.getState().count !== s.unsynced) useUnsentLines.setState({ count: s.unsynced });
});

/**
 * The clinician's session ends (sign-out, or a refused session): the recording ends as End ends it,
 * except that nothing more waits on the service: lines not yet through stay stored under this user
 * for their next sign-in, which then offers to resume or end that consultation. Then nothing of
 * this user stays in the store: no lines, no patient, no consent.
 */
async function endForUser(why: ScopeEnd): Promise<void> {
  // Under a session that is gone, nothing more is sent.
  if (why === "expired") outbox.hold();
  if (dispatch("end", { endQuestion: null })) await stopCapture();
  else if (stoppingCapture) await stoppingCapture;
  // Signing out, the token still holds: a recording whose lines are all through gets its summary.
  const id = outbox.target;
  if (why === "sign-out" && outbox.unsynced === 0 && id && outbox.isOpen) {
    // The End or "End consultation" already asking for it is waited for, not asked again; when
    // it fails the stored copy keeps the consultation open and the next sign-in offers to end it.
    if (await pauseOnce(id)) outbox.close();
  }
  outbox.hold();
  outbox.release();
  restoredFor = null;
  stopTicker();
  useScribeStore.setState({
    ...recordingReset,
    unsynced: 0,
    syncFailing: false,
    refused: [],
    interrupted: null,
    patientId: "",
    patientName: "",
    consent: false,
  });
  broadcast();
  arrangeWindows();
}
onUserScopeEnd(endForUser);

reportOutbox = ({ unsynced, consultationId, failing, refused, interrupted }) => {
  const s = useScribeStore.getState();
  const patch: Partial<ScribeState> = { unsynced, syncFailing: failing, refused, interrupted };
  // The consultation made for this recording, also when it is made after End (the service was away):
  // the lines on screen then stay with it.
  if (consultationId && !s.resumeId && s.createdId !== consultationId && (isRecording(s.status) || s.finals.length > 0)) patch.createdId = consultationId;
  // The recording's own warning while a line fails, gone once every line is through.
  if (failing && unsynced > 0 && !s.statusDetail) patch.statusDetail = syncWarning;
  if (unsynced === 0 && (s.statusDetail.includes("not saved yet") || s.statusDetail === syncWarning)) patch.statusDetail = "";
  useScribeStore.setState(patch);
};

// Waiting lines go at once when the service or the network is reachable again.
onServiceBack(() => outbox.kick());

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
