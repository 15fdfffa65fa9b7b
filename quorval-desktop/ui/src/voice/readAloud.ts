import { useEffect, useRef } from "react";
import { speechOf } from "./voiceRules";

interface SpokenEvent {
  type: string;
  seq?: unknown;
  text?: unknown;
  message_id?: unknown;
  [key: string]: unknown;
}

/** The finished bot texts of a conversation, each with a key that stays the same across reads. */
export function finishedTexts(events: SpokenEvent[]): { key: string; text: string }[] {
  const out: { key: string; text: string }[] = [];
  events.forEach((e, i) => {
    if (e.type !== "text" || typeof e.text !== "string" || !e.text.trim()) return;
    const key = typeof e.message_id === "string" ? e.message_id : typeof e.seq === "number" ? `seq:${e.seq}` : `at:${i}`;
    out.push({ key, text: e.text });
  });
  return out;
}

export interface Speaker {
  speak(text: string): void;
  cancel(): void;
}

export const systemSpeaker: Speaker = {
  speak(text) {
    if (typeof speechSynthesis === "undefined" || typeof SpeechSynthesisUtterance === "undefined") return;
    speechSynthesis.speak(new SpeechSynthesisUtterance(text));
  },
  cancel() {
    if (typeof speechSynthesis !== "undefined") speechSynthesis.cancel();
  },
};

/**
 * Reads each new finished reply once. Replies already there when reading starts are skipped, so
 * opening a page never reads its history.
 */
export function useReadAloud(on: boolean, ready: boolean, events: SpokenEvent[], speaker: Speaker = systemSpeaker): void {
  const known = useRef<Set<string> | null>(null);

  useEffect(() => {
    if (!on || !ready) {
      known.current = null;
      return;
    }
    const texts = finishedTexts(events);
    if (known.current === null) {
      known.current = new Set(texts.map((t) => t.key));
      return;
    }
    for (const t of texts) {
      if (known.current.has(t.key)) continue;
      known.current.add(t.key);
      const spoken = speechOf(t.text);
      if (spoken) speaker.speak(spoken);
    }
  }, [on, ready, events, speaker]);

  useEffect(() => {
    if (!on) speaker.cancel();
    return () => speaker.cancel();
  }, [on, speaker]);
}
