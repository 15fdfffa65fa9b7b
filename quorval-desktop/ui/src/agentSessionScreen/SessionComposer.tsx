import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { api } from "../api/client";
import { errorMessage } from "../api/errors";
import { useClinicalWrite } from "../ui/useClinicalWrite";
import { ehrPatientsApi, patientsApi, type PatientMatch } from "../patients";
import {
  activeMention,
  boundElsewhereText,
  insertMention,
  mentionedTeammates,
  withMentionLines,
  type ActiveMention,
  type PickedApp,
  type PickedPatient,
} from "./mentions";

export interface Teammate {
  id: string;
  name: string;
}

interface Option {
  key: string;
  label: string;
  detail?: string;
  pick(): void;
}

interface App {
  id?: string;
  mention_slug?: string;
  vendor_label?: string | null;
  vendor?: string;
  name?: string;
}

const ehrSearchDelayMs = 250;

export interface SessionComposerProps {
  text: string;
  onText(text: string): void;
  busy: boolean;
  queued: boolean;
  running: boolean;
  /** Bound patient's name, shown so the reader knows whose chart the message concerns. */
  boundPatientName?: string | null;
  /** Runs before a message is sent, such as reconnecting the task's browser. */
  prepare?: (() => Promise<void>) | null;
  prepareLabel?: string;
  /** `key` is the message's idempotency key, the same for a retry of the same message. */
  onSend(text: string, addressed?: Teammate[], key?: string): Promise<unknown> | void;
  onGuide?(text: string): Promise<unknown> | void;
  /** Teammates the at sign offers. */
  teammates?: Teammate[];
  /** The session's bound patient: picking another patient is refused. */
  boundPatient?: { id: string; name: string | null } | null;
  /** Off where mentions make no sense. */
  mentions?: boolean;
  /** The box's accessible name and placeholder where the screen words them its own way. */
  label?: string;
  placeholder?: string;
  /** What the message goes to (a session, a teammate): one send in flight for it at a time. */
  writeTarget: string;
}

/** The message box under a transcript: Enter sends, Shift+Enter breaks the line. */
export function SessionComposer(props: SessionComposerProps) {
  const { text, onText } = props;
  // What the box holds now, for after a send that the service refused.
  const latest = useRef(text);
  latest.current = text;
  const [preparing, setPreparing] = useState(false);
  const [failure, setFailure] = useState("");
  const write = useClinicalWrite("message:" + props.writeTarget);
  const blocked = props.busy || write.busy || preparing || !text.trim();
  const area = useRef<HTMLTextAreaElement>(null);
  const [caret, setCaret] = useState(0);
  const [dismissed, setDismissed] = useState<string | null>(null);
  const [highlight, setHighlight] = useState(0);
  const [note, setNote] = useState("");
  const picked = useRef<{ patients: PickedPatient[]; apps: PickedApp[]; teammates: Teammate[] }>({ patients: [], apps: [], teammates: [] });
  const [loaded, setLoaded] = useState<{ patients: { id: string; name: string }[]; apps: App[] } | null>(null);
  const [ehr, setEhr] = useState<PatientMatch[]>([]);
  const mentionsOn = props.mentions !== false;
  const raw = mentionsOn ? activeMention(text, caret) : null;
  const mention: ActiveMention | null = raw && dismissed !== `${raw.trigger}${raw.start}` ? raw : null;

  // A dismissal lasts while that word is being typed; once it is gone the trigger works again.
  const rawKey = raw ? `${raw.trigger}${raw.start}` : null;
  useEffect(() => {
    if (dismissed !== null && rawKey !== dismissed) setDismissed(null);
  }, [rawKey, dismissed]);

  useEffect(() => {
    if (!mention || loaded) return;
    // The first picker loads the first page of patients and the connected apps, once.
    setLoaded({ patients: [], apps: [] });
    void Promise.allSettled([patientsApi.list(1, ""), api.get<{ integrations?: App[] }>("/integrations")]).then(([p, a]) =>
      setLoaded({
        patients: p.status === "fulfilled" ? p.value.items.map((x) => ({ id: x.id, name: x.full_name })) : [],
        apps: a.status === "fulfilled" ? (a.value.integrations ?? []) : [],
      }),
    );
  }, [mention, loaded]);

  const ehrQuery = mention?.trigger === "@" && mention.query.trim().length >= 2 ? mention.query.trim() : "";
  useEffect(() => {
    if (!ehrQuery) {
      setEhr([]);
      return;
    }
    let gone = false;
    const t = setTimeout(() => {
      ehrPatientsApi.searchPatients(ehrQuery).then(
        (r) => !gone && setEhr(r.matches ?? []),
        () => !gone && setEhr([]),
      );
    }, ehrSearchDelayMs);
    return () => {
      gone = true;
      clearTimeout(t);
    };
  }, [ehrQuery]);

  // The caret after a pick is placed in the same commit that shows the new text, before the next key
  // is handled. A later callback (a frame, a timer) would write back a caret from an older text and
  // move the characters typed since.
  const caretAfterPick = useRef<{ text: string; caret: number } | null>(null);
  useLayoutEffect(() => {
    const pending = caretAfterPick.current;
    const el = area.current;
    if (!pending || !el) return;
    caretAfterPick.current = null;
    if (el.value === pending.text) el.setSelectionRange(pending.caret, pending.caret);
  }, [text]);

  const place = (insertion: string) => {
    if (!mention) return;
    const next = insertMention(text, mention, caret, insertion);
    caretAfterPick.current = next;
    onText(next.text);
    setCaret(next.caret);
  };
  const pickPatient = (p: PickedPatient) => {
    const bound = props.boundPatient;
    if (bound && bound.id !== p.id) {
      setNote(boundElsewhereText(bound.name));
      setDismissed(mention ? `${mention.trigger}${mention.start}` : null);
      return;
    }
    picked.current.patients.push(p);
    place(p.name);
  };

  const q = (mention?.query ?? "").toLowerCase();
  const options: Option[] = [];
  if (mention?.trigger === "@") {
    const local = (loaded?.patients ?? []).filter((p) => p.name.toLowerCase().includes(q));
    for (const p of local) options.push({ key: "p" + p.id, label: p.name, detail: "Patient", pick: () => pickPatient({ id: p.id, name: p.name }) });
    for (const m of ehr) {
      const id = m.patient_id ?? `${m.source}:${m.external_id}`;
      if (local.some((p) => p.id === id)) continue;
      options.push({ key: "e" + id, label: m.full_name, detail: "EHR patient", pick: () => pickPatient({ id, name: m.full_name }) });
    }
    for (const t of (props.teammates ?? []).filter((t) => t.name.toLowerCase().includes(q)))
      options.push({
        key: "t" + t.id,
        label: t.name,
        detail: "Teammate",
        pick: () => {
          picked.current.teammates.push(t);
          place("@" + t.name);
        },
      });
  } else if (mention?.trigger === "#") {
    for (const a of loaded?.apps ?? []) {
      const slug = a.mention_slug;
      if (!slug) continue;
      const label = a.vendor_label || a.name || a.vendor || slug;
      if (!slug.toLowerCase().includes(q) && !label.toLowerCase().includes(q)) continue;
      options.push({
        key: "a" + slug,
        label,
        detail: "#" + slug,
        pick: () => {
          picked.current.apps.push({ slug, label });
          place("#" + slug);
        },
      });
    }
  }
  const pickerOpen = mention !== null && (mention.trigger === "@" || mention.trigger === "#");
  const active = Math.min(highlight, Math.max(options.length - 1, 0));

  const submit = async (guide: boolean) => {
    const value = text;
    if (!value.trim() || props.busy || preparing) return;
    setFailure("");
    if (!guide && props.prepare) {
      setPreparing(true);
      try {
        await props.prepare();
      } catch (e) {
        // The message stays in the box so nothing typed is lost.
        setFailure(errorMessage(e, "Could not reconnect the task’s browser."));
        setPreparing(false);
        return;
      }
      setPreparing(false);
    }
    const chosen = picked.current;
    const { patients, apps, teammates } = chosen;
    // A send or a guide that did not go through puts the text (and its picks) back in the box,
    // ahead of anything typed meanwhile: a false answer counts as not sent.
    const message = withMentionLines(value, patients, apps);
    await write.run(
      async (key) => {
        const sent = guide ? await props.onGuide?.(message) : await props.onSend(message, mentionedTeammates(value, teammates), key);
        if (sent === false) throw new Error("not sent");
      },
      {
        text: value,
        clear: () => {
          onText("");
          setNote("");
          picked.current = { patients: [], apps: [], teammates: [] };
        },
        restore: (merge) => {
          onText(merge(latest.current));
          picked.current = {
            patients: [...chosen.patients, ...picked.current.patients],
            apps: [...chosen.apps, ...picked.current.apps],
            teammates: [...chosen.teammates, ...picked.current.teammates],
          };
        },
      },
      { guide, message },
    );
  };
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (pickerOpen) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        if (options.length) setHighlight((active + (e.key === "ArrowDown" ? 1 : options.length - 1)) % options.length);
        return;
      }
      if (e.key === "Escape") {
        e.preventDefault();
        setDismissed(`${mention!.trigger}${mention!.start}`);
        return;
      }
      if (e.key === "Tab" || (e.key === "Enter" && !e.shiftKey)) {
        // An open picker owns Enter, even with nothing to pick.
        e.preventDefault();
        options[active]?.pick();
        setHighlight(0);
        return;
      }
    }
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void submit(false);
    }
  };
  return (
    <div className="session-composer">
      {pickerOpen && (
        <ul className="session-mention-picker" role="listbox" aria-label="Mentions">
          {options.length === 0 ? (
            <li className="muted small">No matches</li>
          ) : (
            options.map((o, i) => (
              <li
                key={o.key}
                role="option"
                aria-selected={i === active}
                className={i === active ? "session-mention-option active" : "session-mention-option"}
                onMouseDown={(e) => {
                  e.preventDefault();
                  o.pick();
                }}
              >
                {o.label} {o.detail && <span className="muted small">{o.detail}</span>}
              </li>
            ))
          )}
        </ul>
      )}
      <textarea
        ref={area}
        className="input"
        aria-label={props.label ?? "Message"}
        placeholder={props.placeholder ?? "Reply to Quorval…"}
        rows={2}
        value={text}
        onChange={(e) => {
          onText(e.target.value);
          setCaret(e.target.selectionStart ?? e.target.value.length);
          setHighlight(0);
        }}
        onSelect={(e) => setCaret(e.currentTarget.selectionStart ?? 0)}
        onKeyDown={onKey}
      />
      {note && <p className="small warn-text">{note}</p>}
      <p className="muted small">
        {preparing
          ? (props.prepareLabel ?? "Preparing…")
          : props.queued
            ? "Held until the step running now finishes — it goes next."
            : "You can stop the task at any time."}
      </p>
      {failure && (
        <p className="error-text small" role="alert">
          {failure}
        </p>
      )}
      <div className="row gap">
        {props.running && props.onGuide && (
          <button type="button" className="btn secondary small" disabled={blocked} onClick={() => void submit(true)}>
            Guide current task
          </button>
        )}
        <button type="button" className="btn primary small" disabled={blocked} onClick={() => void submit(false)}>
          Send
        </button>
      </div>
    </div>
  );
}
