import { useEffect, useRef, useState } from "react";
import { deepgramListenUrl, liveUrl } from "../api/listen";
import { openSocket, socketState, type PageSocket } from "../platform/socket";
import { openMicrophone, type MicrophoneCapture } from "./capture";
import { isMissingMicrophone, noMicrophoneText } from "./microphoneError";
import "./micCheck.css";
import { formatWhen } from "../ui/format";
import { Button } from "../ui/Button";

type LogKind = "info" | "ok" | "err";
interface LogEntry {
  time: string;
  text: string;
  kind: LogKind;
}

const checkOptions: [string, string][] = [
  ["model", "nova-2"],
  ["encoding", "linear16"],
  ["sample_rate", "16000"],
  ["channels", "1"],
  ["interim_results", "true"],
  ["smart_format", "true"],
];

function errorText(error: unknown): string {
  if (error && typeof error === "object" && "message" in error) {
    const e = error as { name?: unknown; message?: unknown };
    return `${String(e.name ?? "Error")}: ${String(e.message)}`;
  }
  return String(error);
}

function asJson(value: unknown): string {
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

/** "/diagnostics/mic": can this web view capture the microphone and stream it for transcription? */
export function MicCheckPage() {
  const [capture, setCapture] = useState<MicrophoneCapture | null>(null);
  const [level, setLevel] = useState(0);
  // Held in the page only: a pasted key is never stored or logged.
  const [key, setKey] = useState("");
  const [streaming, setStreaming] = useState(false);
  const [transcript, setTranscript] = useState("");
  const [log, setLog] = useState<LogEntry[]>([]);
  const socket = useRef<PageSocket | null>(null);
  const captureRef = useRef<MicrophoneCapture | null>(null);
  const unsubs = useRef<(() => void)[]>([]);

  const write = (text: string, kind: LogKind = "info") =>
    setLog((l) => [...l, { time: formatWhen(new Date(), "time"), text, kind }]);

  const closeStream = () => {
    const s = socket.current;
    socket.current = null;
    if (s) {
      s.onopen = s.onmessage = s.onerror = s.onclose = null;
      try {
        s.close();
      } catch {
        // already closed
      }
    }
    for (const u of unsubs.current.splice(1)) u();
  };

  const release = () => {
    closeStream();
    for (const u of unsubs.current) u();
    unsubs.current = [];
    captureRef.current?.stop();
    captureRef.current = null;
  };

  useEffect(() => release, []);

  const start = async () => {
    write("requesting microphone (getUserMedia)…");
    try {
      const mic = await openMicrophone();
      captureRef.current = mic;
      unsubs.current = [mic.onLevel(setLevel)];
      setCapture(mic);
      write(`✅ mic granted: "${mic.deviceLabel}" @ ${mic.audioContext.sampleRate} Hz`, "ok");
    } catch (error) {
      write(`❌ mic failed: ${errorText(error)}`, "err");
      if (isMissingMicrophone(error)) write(noMicrophoneText, "err");
    }
  };

  const stream = () => {
    const mic = captureRef.current;
    if (!mic) return write("start the microphone first", "err");
    if (!key.trim()) return write("paste a Deepgram API key first", "err");
    write("connecting to Deepgram live (model: nova-2, linear16)…");
    let ws: PageSocket;
    try {
      ws = openSocket(liveUrl(deepgramListenUrl, checkOptions), {
        credential: { scheme: "Token", value: key.trim() },
        browserCredential: "protocols",
      });
    } catch (error) {
      return write(`❌ Deepgram error: ${asJson(errorText(error))}`, "err");
    }
    socket.current = ws;
    setStreaming(true);
    ws.onopen = () => {
      write("✅ Deepgram connection open — speak now", "ok");
      unsubs.current.push(
        mic.onPcm((block) => {
          if (ws.readyState === socketState.open) ws.send(block as Int16Array<ArrayBuffer>);
        }),
      );
    };
    ws.onmessage = (e) => {
      if (typeof e.data !== "string") return;
      let m: { type?: string; is_final?: boolean; channel?: { alternatives?: { transcript?: string }[] } };
      try {
        m = JSON.parse(e.data);
      } catch {
        return;
      }
      const text = m.channel?.alternatives?.[0]?.transcript;
      if (text === undefined) return;
      setTranscript(text);
      if (m.is_final && text) write(`📝 final: "${text}"`, "ok");
    };
    ws.onerror = (e) => write(`❌ Deepgram error: ${asJson(e)}`, "err");
    ws.onclose = (e) => {
      if (socket.current === ws) socket.current = null;
      for (const u of unsubs.current.splice(1)) u();
      setStreaming(false);
      write(`Deepgram connection closed (code ${e.code ?? "?"})`);
    };
  };

  const stop = () => {
    release();
    setCapture(null);
    setLevel(0);
    setStreaming(false);
    write("stopped — mic released");
  };

  const hasWorklet = typeof AudioWorkletNode !== "undefined";
  return (
    <section className="mic-check" aria-labelledby="mic-check-title">
      <p className="eyebrow">Diagnostics</p>
      <h1 className="display" id="mic-check-title">
        Microphone &amp; Transcription Check
      </h1>
      <p className="mic-check-diagnostic" role="note">
        A diagnostic for support, not part of clinical work. A key pasted here stays on this page: it is never saved, and it is gone when you
        leave.
      </p>
      <p className="muted">Validates mic capture in the OS webview and live streaming to Deepgram — the foundation Scribe runs on.</p>
      <p className="mic-check-env small">{`engine: ${navigator.userAgent}`}</p>
      <p className="mic-check-env small">
        {`secureContext: ${window.isSecureContext} · mediaDevices: ${Boolean(navigator.mediaDevices)} · AudioWorklet: ${hasWorklet}`}
      </p>
      <div className="mic-check-row">
        <Button variant="primary" disabled={capture !== null} onClick={() => void start()}>
          1. Start Microphone
        </Button>
        {capture && (
          <div className="mic-check-level" role="meter" aria-label="Microphone level" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(Math.min(100, level * 300))}>
            <span style={{ width: `${Math.min(100, level * 300)}%` }} />
          </div>
        )}
      </div>
      <label className="mic-check-key">
        <span>Deepgram API key, for this check only (recordings never need one)</span>
        <input type="password" autoComplete="off" placeholder="Paste the key support gave you" value={key} onChange={(e) => setKey(e.target.value)} />
      </label>
      <div className="mic-check-row">
        <Button variant="secondary" disabled={!capture || streaming} onClick={stream}>
          2. Stream
        </Button>
        <Button variant="secondary" disabled={!capture} onClick={stop}>
          Stop
        </Button>
      </div>
      {transcript && <p className="mic-check-transcript">{transcript}</p>}
      <ol className="mic-check-log" aria-label="Check log">
        {log.map((e, i) => (
          <li key={i} className={e.kind}>{`[${e.time}] ${e.text}`}</li>
        ))}
      </ol>
    </section>
  );
}
