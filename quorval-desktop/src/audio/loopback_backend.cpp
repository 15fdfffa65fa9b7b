#include "audio/loopback_backend.h"

#include <string>

namespace quorval::audio::open_error {

namespace {
std::string prefixed(std::string_view prefix, std::string_view e) {
  std::string out(prefix);
  out += ": ";
  out += e;
  return out;
}
}  // namespace

std::string platform_init(std::string_view e) {
  return prefixed("COM init failed", e);
}
std::string process_loopback(std::uint32_t pid, std::string_view e) {
  return prefixed("loopback client for pid " + std::to_string(pid), e);
}
std::string device_enumerator(std::string_view e) {
  return prefixed("device enumerator", e);
}
std::string default_render_device(std::string_view e) {
  return prefixed("default render device", e);
}
std::string audio_client(std::string_view e) {
  return prefixed("get_iaudioclient", e);
}
std::string initialize_client(std::string_view e) {
  return prefixed("initialize_client", e);
}
std::string buffer_event(std::string_view e) {
  return prefixed("set_get_eventhandle", e);
}
std::string capture_client(std::string_view e) {
  return prefixed("get_audiocaptureclient", e);
}
std::string start_stream(std::string_view e) {
  return prefixed("start_stream", e);
}

}  // namespace quorval::audio::open_error
