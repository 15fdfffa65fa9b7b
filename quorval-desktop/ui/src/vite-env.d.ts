/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** The service's API base, "https://…/api/v1"; a path ("/api/v1") means the page's own origin. */
  readonly VITE_QUORVAL_API_BASE_URL?: string;
  readonly VITE_GOOGLE_CLIENT_ID?: string;
  /** Deepgram's live listen endpoint, "wss://…/v1/listen"; a path means the page's own origin. */
  readonly VITE_DEEPGRAM_LISTEN_URL?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
