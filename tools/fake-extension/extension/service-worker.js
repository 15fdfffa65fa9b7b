// The stand-in extension's worker: joins the desktop program through its native-messaging host and
// answers as a current extension does, with fixed results and no access to any page.
const HOST = 'ai.quorval.plavex';
const CAPABILITIES = ['authorized_frames', 'reviewed_documents', 'reviewed_native_forms'];

function answer(message) {
  switch (message.method) {
    case 'bridge.hello':
      return { protocol: 1, lease_modes: ['foreground', 'background'] };
    case 'lease.acquire':
      return { protocol: 1, capabilities: CAPABILITIES };
    case 'page.read':
      return { title: 'Chart', url: 'https://ehr.example/chart' };
    default:
      return {};
  }
}

function connect() {
  const port = chrome.runtime.connectNative(HOST);
  port.onMessage.addListener((message) => {
    if (message && typeof message.id === 'string' && typeof message.method === 'string') {
      port.postMessage({ id: message.id, result: answer(message) });
    }
  });
  // The host ends when the desktop program goes; try again a little later.
  port.onDisconnect.addListener(() => setTimeout(connect, 5000));
}

connect();
