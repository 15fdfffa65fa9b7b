// The stand-in extension's worker: joins the desktop program through its native-messaging host and
// answers as a current extension does, with fixed results and no access to any page.
const HOST = 'ai.quorval.plavex';
const CAPABILITIES = ['authorized_frames', 'reviewed_documents', 'reviewed_native_forms'];
// Reconnects wait longer each time the host cannot stay, up to a minute; a connection that went live
// starts over from the shortest pause. A refusal (the desktop program serves another profile) waits
// longer still.
const FIRST_PAUSE_MS = 1000;
const MAX_PAUSE_MS = 60000;
const REFUSED_PAUSE_MS = 30000;

let port = null;
let retry = null;
let pause = FIRST_PAUSE_MS;

function answer(message) {
  const params = message.params || {};
  switch (message.method) {
    case 'bridge.hello':
      return { protocol: 1, lease_modes: ['foreground', 'background'] };
    case 'lease.acquire':
      return { protocol: 1, capabilities: CAPABILITIES };
    case 'page.read': {
      // A page whose text is cut inside an emoji, as a real page's title is cut to its limit.
      let title = params.cut_title ? 'Chart \u{1F600}'.slice(0, -1) : 'Chart';
      if (Number.isInteger(params.pad) && params.pad > 0) title += 'x'.repeat(Math.min(params.pad, 4 << 20));
      return { title, url: 'https://ehr.example/chart' };
    }
    default:
      return {};
  }
}

function schedule(ms) {
  if (retry !== null) return;
  retry = setTimeout(() => {
    retry = null;
    connect();
  }, ms);
}

function connect() {
  if (port !== null) return;
  let refused = false;
  let live = false;
  const current = chrome.runtime.connectNative(HOST);
  port = current;
  current.onMessage.addListener((message) => {
    if (!message || typeof message !== 'object') return;
    if (message.type === 'quorval.bridge.ready') {
      live = true;
      pause = FIRST_PAUSE_MS;
      return;
    }
    if (message.type === 'quorval.bridge.refused') {
      // Either this connection was not admitted, or one of our messages was too large (it names the
      // command then): only the first ends in a longer wait.
      if (typeof message.id !== 'string') refused = !live;
      return;
    }
    if (typeof message.id === 'string' && typeof message.method === 'string') {
      current.postMessage({ id: message.id, result: answer(message) });
    }
  });
  current.onDisconnect.addListener(() => {
    // Read, or the browser logs it as unchecked; the reason itself changes nothing here.
    const reason = chrome.runtime.lastError ? chrome.runtime.lastError.message : '';
    void reason;
    if (port === current) port = null;
    const wait = refused ? Math.max(pause, REFUSED_PAUSE_MS) : pause;
    pause = Math.min(pause * 2, MAX_PAUSE_MS);
    schedule(wait);
  });
}

chrome.runtime.onStartup.addListener(connect);
chrome.runtime.onInstalled.addListener(connect);
connect();
