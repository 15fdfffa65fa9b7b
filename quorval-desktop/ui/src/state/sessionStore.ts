import { flushPendingEdits } from "../ui/clinicalWrite";
import { ownedStore } from "../ui/stores";
import { api, sessionToken, setSessionToken, setUnauthorizedHandler } from "../api/client";
import { appConfig } from "../api/config";
import { ApiError, errorMessage } from "../api/errors";
import { platform } from "../platform/platform";
import { deviceLink } from "./deviceLink";
import type { SessionUser } from "./sessionUser";
import { googleSignIn } from "../api/google";
import { endUserScope } from "./userScope";

export const sessionTokenKey = "session_token";
export const notRememberedNotice =
  "Sign-in can't be remembered on this computer because no keyring is available.";

export type { SessionTeam, SessionUser } from "./sessionUser";

export type SessionStatus = "loading" | "signed-out" | "unavailable" | "signed-in";

export interface Profile {
  first_name: string | null;
  last_name: string | null;
  gender: string | null;
  date_of_birth: string | null;
  provider_id: string | null;
}

export interface Clinic {
  clinic_name: string;
  street_address: string | null;
  city: string | null;
  state: string | null;
  pincode: string | null;
  country: string;
}

export interface RegisterBody {
  email: string;
  password: string;
  profile: Profile;
  clinic: Clinic | null;
  team_code?: string;
}

interface SessionState {
  status: SessionStatus;
  user: SessionUser | null;
  /**
   * Sign-out has begun and not ended: the user's scope is ending, and nothing of theirs may start
   * meanwhile (the recording machine refuses Start, so no microphone opens after its teardown).
   */
  signingOut: boolean;
  // Said once per run when the session token could only be kept in memory.
  notice: string | null;
  // `quiet`: a retry in the background while the service is unavailable. The screen stays as it is
  // (no loading screen in between) and the service is asked once; a failure keeps "unavailable".
  init(options?: { quiet?: boolean }): Promise<void>;
  login(email: string, password: string): Promise<void>;
  register(body: RegisterBody): Promise<void>;
  loginWithGoogle(): Promise<void>;
  completeOnboarding(body: { profile: Profile; clinic: Clinic }): Promise<void>;
  refreshUser(): Promise<void>;
  logout(): Promise<void>;
}

/**
 * The saved session names the service it was issued by: a program started at another address (the
 * built-in one after a stand-in, or a stand-in after the built-in one) signs in afresh instead of
 * sending that token where it means nothing. A bare token was saved by an earlier build and is taken
 * as it was.
 */
export interface SavedSession {
  token: string;
  service: string;
}

export function savedSession(token: string): SavedSession {
  return { token, service: appConfig.apiBaseUrl };
}

/** The token of a saved session when it belongs to this program's service, else null. */
export function tokenForThisService(stored: unknown): string | null {
  if (typeof stored === "string") return stored || null;
  if (!stored || typeof stored !== "object") return null;
  const { token, service } = stored as Partial<Record<keyof SavedSession, unknown>>;
  if (typeof token !== "string" || !token || service !== appConfig.apiBaseUrl) return null;
  return token;
}

export const restoreDelaysMs = [400, 800];
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// Each init or sign-in takes a turn; a slower, older one must not overwrite a newer outcome.
let turn = 0;
let noticeGiven = false;

export const useSessionStore = ownedStore<SessionState>((set, get) => {
  const startDevice = (user: SessionUser) => {
    void deviceLink()
      .start(user)
      .catch(() => undefined);
  };

  const adoptToken = async (token: string) => {
    const mine = ++turn;
    setSessionToken(token);
    const kept = await platform().storage.set(sessionTokenKey, savedSession(token));
    if (kept && kept.remembered === false && !noticeGiven) {
      noticeGiven = true;
      set({ notice: notRememberedNotice });
    }
    const user = await api.get<SessionUser>("/auth/me");
    if (mine !== turn) return;
    set({ status: "signed-in", user });
    startDevice(user);
  };

  return {
    status: "loading",
    user: null,
    signingOut: false,
    notice: null,

    async init(options) {
      const quiet = options?.quiet === true;
      const mine = ++turn;
      if (!quiet) set({ status: "loading" });
      setUnauthorizedHandler((sentWith) => {
        // A refusal of a request an earlier session made says nothing about this one.
        if (sentWith !== sessionToken()) return;
        turn++;
        setSessionToken(null);
        // Nothing of this user outlives the session: the recording, the cache, the tray, the setup.
        void endUserScope("expired");
        void platform()
          .storage.remove(sessionTokenKey)
          .catch(() => undefined);
        set({ status: "signed-out", user: null });
      });
      try {
        // A quiet retry keeps the token this start already read: nothing else writes it meanwhile,
        // and asking the keyring at every retry is a round trip to it each time.
        const held = quiet ? sessionToken() : null;
        const stored = held ?? tokenForThisService(await platform().storage.get<unknown>(sessionTokenKey));
        if (mine !== turn) return;
        if (!stored) {
          set({ status: "signed-out", user: null });
          return;
        }
        if (stored !== held) setSessionToken(stored);
        let outcome: SessionUser | "expired" | "unavailable" = "unavailable";
        const attempts = quiet ? 1 : 3;
        for (let attempt = 0; attempt < attempts; attempt++) {
          try {
            outcome = await api.get<SessionUser>("/auth/me");
            break;
          } catch (error) {
            if (error instanceof ApiError && error.status === 401) {
              outcome = "expired";
              break;
            }
            if (attempt < attempts - 1) await sleep(restoreDelaysMs[attempt]);
            if (mine !== turn) return;
          }
        }
        if (mine !== turn) return;
        if (outcome === "expired") set({ status: "signed-out", user: null });
        else if (outcome === "unavailable") set({ status: "unavailable", user: null });
        else {
          set({ status: "signed-in", user: outcome });
          startDevice(outcome);
        }
      } catch {
        if (mine === turn) set({ status: "unavailable", user: null });
      }
    },

    async login(email, password) {
      const reply = await api.post<{ session_token: string }>("/auth/login", { email, password });
      await adoptToken(reply.session_token);
    },

    async register(body) {
      const reply = await api.post<{ session_token: string }>("/auth/register", body);
      await adoptToken(reply.session_token);
    },

    async loginWithGoogle() {
      const accessToken = await googleSignIn();
      const reply = await api.post<{ session_token: string }>("/auth/google/verify", { token: accessToken });
      await adoptToken(reply.session_token);
    },

    async completeOnboarding(body) {
      await api.patch("/auth/onboarding", body);
      await get().refreshUser();
    },

    async refreshUser() {
      const user = await api.get<SessionUser>("/auth/me");
      set({ user });
    },

    async logout() {
      turn++;
      set({ signingOut: true });
      // The saved session goes first: the steps below still send the token from memory, and a
      // program that ends during them starts signed out, not as the clinician who signed out.
      try {
        await platform().storage.remove(sessionTokenKey);
      } catch {
        // a store that cannot be written keeps nothing we rely on
      }
      // Edits not yet saved go now, while the token still holds (an editor closing later would
      // send them with none).
      await flushPendingEdits();
      // First, while the token still holds: a running recording ends as End ends it (its last lines
      // and its summary request still go as this user), then everything else of the user goes.
      await endUserScope("sign-out");
      try {
        await deviceLink().signOut();
      } catch (error) {
        platform().log("warn", `Quorval: device sign-out failed — ${errorMessage(error, String(error))}`);
      }
      try {
        await api.post("/auth/logout");
      } catch {
        // the service forgets the session on its own; signing out here must not wait on it
      }
      setSessionToken(null);
      set({ status: "signed-out", user: null, signingOut: false });
    },
  };
});

export const sessionStore = useSessionStore;
