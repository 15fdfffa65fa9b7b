// One rule for an answer that comes back after the clinician moved on: it lands only on the pick
// and the screen that asked. Of several picks of one kind the latest wins (an earlier patient's
// link arriving late is dropped), and an answer for a screen that was left does not pull the
// clinician back to it: the caller says it with a notice instead.
import { useEffect, useRef, useState } from "react";

export interface AnswerTicket {
  /** The request is still the latest of its kind and its screen is still open. */
  current(): boolean;
  /** The screen that asked is still open (whatever was asked since). */
  onScreen(): boolean;
}

export class LatestAnswer {
  private seq = 0;
  private open = true;

  /** A new request: every earlier ticket stops being current. */
  begin(): AnswerTicket {
    const n = ++this.seq;
    return { current: () => this.open && this.seq === n, onScreen: () => this.open };
  }

  /** The screen is left: no ticket of it is current any more. */
  close(): void {
    this.open = false;
  }

  reopen(): void {
    this.open = true;
  }
}

/** A `LatestAnswer` for the life of the component: closed when it unmounts. */
export function useLatestAnswer(): LatestAnswer {
  const [answers] = useState(() => new LatestAnswer());
  const ref = useRef(answers);
  useEffect(() => {
    ref.current.reopen();
    return () => ref.current.close();
  }, []);
  return answers;
}
