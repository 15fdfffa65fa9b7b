import { appConfig } from "./config";
import { invokeCommand } from "../platform/desktop";

export const googleAuthorizationEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
export const googleDriveFileScope = "https://www.googleapis.com/auth/drive.file";

export function base64Url(bytes: Uint8Array): string {
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export async function makePkce(): Promise<{ verifier: string; challenge: string }> {
  const random = new Uint8Array(48);
  crypto.getRandomValues(random);
  const verifier = base64Url(random);
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier)));
  return { verifier, challenge: base64Url(digest) };
}

/** A fresh state for one attempt: the desktop takes only the redirect that carries it. */
export function makeState(): string {
  const random = new Uint8Array(24);
  crypto.getRandomValues(random);
  return base64Url(random);
}

/**
 * Opens the desktop's listener and waits there for the consent's redirect. The desktop starts the
 * browser on an address of the listener's own that forwards it to the consent page, so the page's
 * address (state, challenge) is on no command line.
 */
async function authorize(purpose: "drive" | undefined, params: Record<string, string>) {
  const { verifier, challenge } = await makePkce();
  const state = makeState();
  const port = await invokeCommand<number>("oauth_start", purpose ? { purpose } : {});
  const redirectUri = `http://127.0.0.1:${port}`;
  const query = new URLSearchParams({
    client_id: appConfig.google.clientId,
    redirect_uri: redirectUri,
    response_type: "code",
    code_challenge: challenge,
    code_challenge_method: "S256",
    state,
    ...params,
  });
  const code = await invokeCommand<string>("oauth_wait", { state, consentUrl: `${googleAuthorizationEndpoint}?${query.toString()}` });
  return { verifier, redirectUri, code };
}

/**
 * Signs in with Google through the desktop's loopback redirect; answers Google's access token. A
 * desktop program is a public client that cannot keep a secret: PKCE alone proves the exchange.
 */
export async function googleSignIn(): Promise<string> {
  const { clientId } = appConfig.google;
  const { verifier, redirectUri, code } = await authorize(undefined, {
    scope: "openid email profile",
    prompt: "select_account",
  });
  return invokeCommand<string>("oauth_exchange", {
    code,
    codeVerifier: verifier,
    redirectUri,
    clientId,
  });
}

/** Google Drive consent: the service exchanges the code itself, so no secret is involved here. */
export async function googleDriveConsent(): Promise<{ code: string; codeVerifier: string; redirectUri: string }> {
  const { verifier, redirectUri, code } = await authorize("drive", {
    scope: `openid email ${googleDriveFileScope}`,
    access_type: "offline",
    prompt: "consent select_account",
  });
  return { code, codeVerifier: verifier, redirectUri };
}

export async function cancelGoogleAuthorization(): Promise<void> {
  try {
    await invokeCommand("oauth_cancel");
  } catch {
    // nothing is waiting, or the desktop is gone: either way nothing to cancel
  }
}
