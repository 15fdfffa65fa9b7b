export const serverSignInLimitMs = 4 * 60_000;
export const pollEveryMs = 2000;

export const timedOutText = "Sign-in timed out. Connect again to start a fresh one.";
export const wrongAttemptText = "That sign-in belongs to a different attempt. Connect again to start a fresh one.";
export const needsDesktopText = "Connecting this app needs the Quorval desktop app — sign in there, then it works here too.";

export interface AuthorizeReply {
  authorization_url: string;
  state?: string;
  expires_at?: string | null;
  redirect?: string;
}

export interface SignInDeps {
  desktop: boolean;
  authorize(redirectUri: string | null): Promise<AuthorizeReply>;
  callback(values: Record<string, string>): Promise<void>;
  isConnected(): Promise<boolean>;
  openExternal(url: string): Promise<void>;
  oauthStart(): Promise<number>;
  /** Starts the browser on the consent page through the desktop's listener and waits for the redirect that carries `state`. */
  oauthWaitRedirect(state: string, consentUrl: string): Promise<{ code: string; state: string }>;
  oauthCancel(): Promise<void>;
  now(): number;
  sleep(ms: number, signal: AbortSignal): Promise<void>;
}

export class SignInCancelled extends Error {
  constructor() {
    super("cancelled");
  }
}

/** When polling gives up: 4 minutes, or the attempt's own expiry when that is sooner. */
export function pollDeadline(startedAt: number, expiresAt: string | null | undefined): number {
  const limit = startedAt + serverSignInLimitMs;
  const expiry = expiresAt ? Date.parse(expiresAt) : NaN;
  return Number.isFinite(expiry) ? Math.min(limit, expiry) : limit;
}

async function pollUntilConnected(deps: SignInDeps, reply: AuthorizeReply, signal: AbortSignal): Promise<void> {
  const deadline = pollDeadline(deps.now(), reply.expires_at);
  await deps.openExternal(reply.authorization_url);
  for (;;) {
    if (signal.aborted) throw new SignInCancelled();
    if (deps.now() >= deadline) throw new Error(timedOutText);
    await deps.sleep(Math.min(pollEveryMs, Math.max(0, deadline - deps.now())), signal);
    if (signal.aborted) throw new SignInCancelled();
    if (await deps.isConnected()) return;
  }
}

/**
 * One app sign-in: through the service's own redirect, or through this computer's loopback listener.
 * Rejects with SignInCancelled when the signal aborts, or with the failure.
 */
export async function runSignIn(mode: "server" | "loopback", deps: SignInDeps, signal: AbortSignal): Promise<void> {
  if (mode === "server") {
    const reply = await deps.authorize(null);
    return pollUntilConnected(deps, reply, signal);
  }
  if (!deps.desktop) throw new Error(needsDesktopText);
  const port = await deps.oauthStart();
  const onAbort = () => void deps.oauthCancel().catch(() => undefined);
  signal.addEventListener("abort", onAbort, { once: true });
  try {
    const reply = await deps.authorize(`http://127.0.0.1:${port}`);
    if (reply.redirect === "server") {
      onAbort();
      return await pollUntilConnected(deps, reply, signal);
    }
    // Without a state no redirect can be told from another page's; the desktop waits only for this one.
    if (!reply.state) throw new Error(wrongAttemptText);
    const returned = await deps.oauthWaitRedirect(reply.state, reply.authorization_url);
    if (signal.aborted) throw new SignInCancelled();
    // Only the attempt this page started may complete; another tab's redirect must not.
    if (!reply.state || returned.state !== reply.state) throw new Error(wrongAttemptText);
    await deps.callback({ code: returned.code, state: returned.state });
  } catch (e) {
    if (signal.aborted) throw new SignInCancelled();
    throw e;
  } finally {
    signal.removeEventListener("abort", onAbort);
  }
}

export function abortableSleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    const t = setTimeout(done, ms);
    function done() {
      clearTimeout(t);
      signal.removeEventListener("abort", done);
      resolve();
    }
    signal.addEventListener("abort", done, { once: true });
  });
}
