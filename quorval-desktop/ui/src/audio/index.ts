export { FarAudioQueue, farAudioLimit, listAudioSources, openMicrophone, openSystemAudio, type AudioSource, type MicrophoneCapture, type SystemAudioCapture } from "./capture";
export { isMissingMicrophone, microphoneError, noMicrophoneText } from "./microphoneError";
