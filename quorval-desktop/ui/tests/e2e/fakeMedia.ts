// Runs in the page before its scripts: what a call needs from a machine with no sound card.

/** A tone stands in for the microphone; speech synthesis only writes down what it was given. */
export function fakeMicrophoneAndSpeech() {
  const w = window as unknown as { __spoken: string[] };
  w.__spoken = [];
  navigator.mediaDevices.getUserMedia = async () => {
    const ctx = new AudioContext();
    const tone = ctx.createOscillator();
    const out = ctx.createMediaStreamDestination();
    tone.connect(out);
    tone.start();
    return out.stream;
  };
  Object.defineProperty(window, "speechSynthesis", {
    configurable: true,
    value: { speak: (u: { text: string }) => w.__spoken.push(u.text), cancel: () => undefined },
  });
  (window as unknown as { SpeechSynthesisUtterance: unknown }).SpeechSynthesisUtterance = class {
    constructor(readonly text: string) {}
  };
}
