import { QueryClient } from "@tanstack/react-query";
import { createQueryClient } from "../api/queryClient";
import { endUserStores, pageSet } from "../ui/stores";

/**
 * Everything that belongs to the signed-in clinician ends in one teardown, run by sign-out and by a
 * refused session (any 401) alike: a feature that holds something of the user (a recording, the
 * setup's patient, the tray menu) registers how to let it go here, and the query cache is one per
 * user, so nothing the last clinician loaded can be drawn for the next.
 */
export type ScopeEnd = "sign-out" | "expired";
type Teardown = (why: ScopeEnd) => void | Promise<void>;

const teardowns = pageSet<Teardown>();
let client: QueryClient | null = null;
let clientUser: string | null = null;
let ending: Promise<void> | null = null;
let generation = 0;

/**
 * Counts the scopes ended on this page: a screen that took it when it opened and finds it changed
 * belongs to a session that has ended, and must not publish anything of it again (the tray).
 */
export function userScopeGeneration(): number {
  return generation;
}

/** The user's scope is ending now (its teardowns are running). */
export function userScopeEnding(): boolean {
  return ending !== null;
}

/** Registers what to let go when the user's scope ends; returns the removal. */
export function onUserScopeEnd(teardown: Teardown): () => void {
  teardowns.add(teardown);
  return () => teardowns.delete(teardown);
}

/**
 * The query cache of `userId` (null while nobody is signed in). Another user gets a new, empty
 * cache and the old one is emptied, so a query that was still running for the last user lands in
 * a cache nobody reads.
 */
export function queryClientFor(userId: string | null): QueryClient {
  if (client && clientUser === userId) return client;
  dropQueryClient();
  client = createQueryClient();
  clientUser = userId;
  return client;
}

function dropQueryClient(): void {
  const old = client;
  client = null;
  clientUser = null;
  if (!old) return;
  void old.cancelQueries().catch(() => undefined);
  old.clear();
}

/**
 * Ends the user's scope: every registered teardown runs (each one's failure is its own), then the
 * query cache goes. Safe to call twice: a second call while one runs waits for that one.
 */
export function endUserScope(why: ScopeEnd): Promise<void> {
  if (ending) return ending;
  generation++;
  const run = async () => {
    // Each starts at once (a refused session gives them no time); then all are waited for.
    const runs = [...teardowns].map((t) => {
      try {
        return Promise.resolve(t(why)).catch(() => undefined);
      } catch {
        return Promise.resolve();
      }
    });
    dropQueryClient();
    // The user's stores (drafts, hand-overs, removed chats, writes in flight) go at once too: a
    // teardown still running must not leave them for the next clinician to see or to refuse.
    endUserStores();
    await Promise.all(runs);
  };
  ending = run().finally(() => {
    ending = null;
  });
  return ending;
}
