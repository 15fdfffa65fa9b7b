#pragma once

// Where the capture thread delivers its chunks: the page's channel given to the start command,
// adapted by the dispatcher. send() is called from the capture thread only, but the same channel may
// be sent to by other threads too, so an implementation must be safe to call from any thread.

#include <expected>
#include <string>

namespace quorval::audio {

class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // One chunk's JSON text. An error means the chunk did not reach the page; the capture goes on.
  virtual std::expected<void, std::string> send(std::string json) = 0;
};

}  // namespace quorval::audio
