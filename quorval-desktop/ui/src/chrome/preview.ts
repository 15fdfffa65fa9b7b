/** Rules of the live view of the tab the extension works in. */

export interface ExtensionActivity {
  session_id: string;
  phase: string;
  method?: string | null;
  tab_id?: number | null;
  frame_id?: number | null;
  document_id?: string | null;
  url?: string | null;
  title?: string | null;
}

export interface PreviewElement {
  kind: string;
  rect: { x: number; y: number; width: number; height: number };
  text: string;
}

export interface PagePreview {
  session_id: string;
  kind: "screenshot" | "dom_preview";
  tab_id?: number | null;
  frame_id?: number | null;
  document_id?: string | null;
  title?: string | null;
  url?: string | null;
  captured_at?: string | null;
  chrome_active?: boolean;
  image_data_url?: string;
  viewport?: { width: number; height: number } | null;
  elements?: PreviewElement[];
  limitations?: string[];
}

export function parseActivity(payload: unknown): ExtensionActivity | null {
  if (typeof payload !== "object" || payload === null) return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.session_id !== "string" || typeof p.phase !== "string") return null;
  return p as unknown as ExtensionActivity;
}

/** Whether a newer activity names another target than the one before, so its picture is stale. */
export function targetChanged(previous: ExtensionActivity | null, next: ExtensionActivity): boolean {
  if (!previous) return false;
  const differs = (a: unknown, b: unknown) => a !== undefined && a !== null && b !== undefined && b !== null && a !== b;
  return differs(previous.tab_id, next.tab_id) || differs(previous.frame_id, next.frame_id) || differs(previous.document_id, next.document_id);
}

export function workHeadline(method: string | null | undefined): string {
  const m = method ?? "";
  if (m === "form.commit" || m === "clinical.insert") return "Applying reviewed changes";
  if (m === "form.prepare" || m === "clinical.destination") return "Checking the proposed changes";
  if (m.startsWith("tabs.") || m === "page.act") return "Navigating the task page";
  if (m === "page.scroll") return "Reading further down the page";
  if (m === "page.wait") return "Checking the result";
  return "Reading the task page";
}

export function addressLine(url: string | null | undefined): string {
  if (!url) return "Waiting for a page";
  try {
    const u = new URL(url);
    return u.host + u.pathname;
  } catch {
    return "Task page";
  }
}

export const maxScreenshotChars = 600_000;
const jpegDataUrl = /^data:image\/jpeg;base64,[A-Za-z0-9+/=]+$/;

export function screenshotAcceptable(dataUrl: unknown): dataUrl is string {
  return typeof dataUrl === "string" && dataUrl.length <= maxScreenshotChars && jpegDataUrl.test(dataUrl);
}

export type PreviewVerdict =
  | { kind: "show"; preview: PagePreview }
  | { kind: "refuse"; message: string }
  | { kind: "ignore" };

/** Decides what a preview reply may do; a picture of another task, tab, frame or document is never shown. */
export function judgePreview(reply: unknown, sessionId: string, activity: ExtensionActivity | null): PreviewVerdict {
  const p = (typeof reply === "object" && reply !== null ? reply : {}) as Partial<PagePreview>;
  if (p.session_id !== sessionId || (p.kind !== "screenshot" && p.kind !== "dom_preview"))
    return { kind: "refuse", message: "The preview does not belong to this task." };
  if (activity && activity.tab_id !== undefined && activity.tab_id !== null) {
    if (p.tab_id !== activity.tab_id) return { kind: "ignore" };
    if (activity.frame_id !== undefined && activity.frame_id !== null && p.frame_id !== activity.frame_id) return { kind: "ignore" };
    if (activity.document_id !== undefined && activity.document_id !== null && p.document_id !== activity.document_id)
      return { kind: "ignore" };
  }
  if (p.kind === "screenshot" && !screenshotAcceptable(p.image_data_url))
    return { kind: "refuse", message: "The tab screenshot is unavailable." };
  return { kind: "show", preview: p as PagePreview };
}

export function dataUrlToBlob(dataUrl: string): Blob {
  const base64 = dataUrl.slice(dataUrl.indexOf(",") + 1);
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return new Blob([bytes], { type: "image/jpeg" });
}

const clampSide = (n: unknown) => (typeof n === "number" && Number.isFinite(n) ? Math.min(10000, Math.max(1, Math.round(n))) : 1);
const positive = (n: unknown) => typeof n === "number" && Number.isFinite(n) && n > 0;
const finite = (n: unknown) => typeof n === "number" && Number.isFinite(n);

export interface PageLayout {
  width: number;
  height: number;
  elements: PreviewElement[];
}

export function pageLayout(preview: PagePreview): PageLayout {
  const elements = (Array.isArray(preview.elements) ? preview.elements : [])
    .filter((e) => {
      const r = e?.rect;
      return !!r && finite(r.x) && finite(r.y) && positive(r.width) && positive(r.height);
    })
    .slice(0, 160)
    .map((e) => ({ kind: String(e.kind ?? "text"), rect: e.rect, text: String(e.text ?? "").slice(0, 280) }));
  return { width: clampSide(preview.viewport?.width), height: clampSide(preview.viewport?.height), elements };
}

export function frameNote(preview: PagePreview): string {
  if (typeof preview.frame_id === "number" && preview.frame_id !== 0) return "Showing only the observed embedded frame.";
  if (preview.chrome_active) return "This tab is selected in Chrome; a verified screenshot is unavailable for this preview.";
  return "This tab is in the background.";
}

export function previewCaption(preview: PagePreview): string {
  if (preview.kind === "screenshot") return "Screenshot · selected Chrome tab";
  const where =
    typeof preview.frame_id === "number" && preview.frame_id !== 0
      ? "embedded frame"
      : preview.chrome_active
        ? "selected Chrome tab"
        : "background tab";
  return "Page layout · " + where;
}

export const previewSpacingMs = 800;

/** Spaces the start of preview captures across every view of the page. */
export function createPreviewGate(spacing = previewSpacingMs) {
  let next = -Infinity;
  return {
    /** Reserves the next start slot; answers how long to wait for it. */
    reserve(now: number): number {
      const start = Math.max(now, next);
      next = start + spacing;
      return start - now;
    },
  };
}

export const previewGate = createPreviewGate();
