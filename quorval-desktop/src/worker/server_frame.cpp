#include "worker/server_frame.h"

#include "core/json_reader.h"

namespace quorval::worker {

std::expected<ServerFrame, core::JsonError> parse_server_frame(std::string_view text) {
  // Keys in the order met with repeats kept, so a second "type" or a field given twice refuses it.
  return core::read_json_text<ServerFrame>(text,
                                           {.keys = core::JsonKeys::ordered_with_repeats, .max_depth = 127});
}

}  // namespace quorval::worker
