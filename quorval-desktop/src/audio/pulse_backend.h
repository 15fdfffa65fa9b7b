#pragma once

// The Linux loopback backend, through PulseAudio (or PipeWire's PulseAudio server), as 48 kHz stereo
// float; the server converts whatever it plays into that format.
// - No target: records the monitor source of the default output sink.
// - A target pid: records every playing stream (sink input) whose client is that process or one of
//   its descendants, each through a monitor of its own, and mixes them. Streams of the tree that
//   start later are joined, ended ones dropped.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "audio/loopback_backend.h"

namespace quorval::audio {

struct PulseBackendOptions {
  // The server to connect to ("unix:/run/user/1000/pulse/native"); absent: the usual lookup
  // (PULSE_SERVER, the user's runtime folder).
  std::optional<std::string> server;
  // A source to record instead of the monitor of the default sink (no target only).
  std::optional<std::string> source;
  // Bounds each step of opening (connecting, asking the server, starting the streams).
  std::chrono::milliseconds step_timeout{5'000};
};

std::shared_ptr<LoopbackBackend> make_pulse_loopback_backend(PulseBackendOptions options = {});

}  // namespace quorval::audio
