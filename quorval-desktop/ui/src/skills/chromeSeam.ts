import { invokeCommand, isDesktopHost } from "../platform/desktop";

export const chromeModes = new Set(["extension_chrome", "existing_chrome"]);

interface ExtensionStatus {
  available?: boolean;
  discovery_state?: string;
  message?: string;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/**
 * Before a run in the user's Chrome: the extension (or the remote-debugging path) must answer, so
 * that the run does not start a session that can never reach its browser.
 */
export async function checkChromeForRun(browserMode: string, opts: { pollMs?: number; deadlineMs?: number } = {}): Promise<void> {
  if (!isDesktopHost()) throw new Error("Open this skill in the Quorval desktop app to connect to your Chrome tabs.");
  if (browserMode === "extension_chrome") {
    const deadline = Date.now() + (opts.deadlineMs ?? 35_000);
    let status = await invokeCommand<ExtensionStatus>("chrome_extension_status");
    while (!status.available && status.discovery_state === "ready" && Date.now() < deadline) {
      await sleep(opts.pollMs ?? 1500);
      status = await invokeCommand<ExtensionStatus>("chrome_extension_status");
    }
    if (!status.available) throw new Error(status.message || "Could not connect Chrome.");
    return;
  }
  const status = await invokeCommand<{ available?: boolean; message?: string }>("chrome_status");
  if (!status.available) throw new Error(status.message || "Could not connect Chrome.");
}

/** Joins a started session to the user's Chrome; the browser area provides the real connection. */
export type SessionChromeConnector = (sessionId: string, mode: string) => Promise<void>;

let connector: SessionChromeConnector | null = null;

export function setSessionChromeConnector(next: SessionChromeConnector | null): void {
  connector = next;
}

export async function connectRunToChrome(sessionId: string, mode: string): Promise<void> {
  if (connector) await connector(sessionId, mode);
}
