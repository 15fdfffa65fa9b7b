import { useCallback, useEffect, useRef, useState } from "react";
import { runSignIn, SignInCancelled, type SignInDeps } from "./signIn";

export interface SignInAttempt {
  key: string;
  label: string;
}

/** One sign-in at a time: a new attempt, or leaving the page, cancels the one before. */
export function useSignInAttempt() {
  const current = useRef<AbortController | null>(null);
  const [attempt, setAttempt] = useState<SignInAttempt | null>(null);
  useEffect(() => () => current.current?.abort(), []);
  const start = useCallback(async (a: SignInAttempt, mode: "server" | "loopback", deps: SignInDeps) => {
    current.current?.abort();
    const controller = new AbortController();
    current.current = controller;
    setAttempt(a);
    try {
      await runSignIn(mode, deps, controller.signal);
      return { ok: true as const };
    } catch (error) {
      if (error instanceof SignInCancelled || controller.signal.aborted) return { ok: false as const, cancelled: true, error };
      return { ok: false as const, cancelled: false, error };
    } finally {
      if (current.current === controller) {
        current.current = null;
        setAttempt(null);
      }
    }
  }, []);
  const cancel = useCallback(() => {
    current.current?.abort();
    current.current = null;
    setAttempt(null);
  }, []);
  return { attempt, start, cancel };
}

export type SignInControl = ReturnType<typeof useSignInAttempt>;
