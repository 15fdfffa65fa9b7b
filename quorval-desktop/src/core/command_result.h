#pragma once

// What a command body answers: a JSON value for the page (compact text, so records keep their
// declared field order), or one sentence for the user.

#include <expected>
#include <string>

#include "core/json_record.h"
#include "core/json_value.h"
#include "core/json_writer.h"

namespace quorval::core {

struct CommandValue {
  std::string json = "null";  // compact JSON text
};
using CommandResult = std::expected<CommandValue, std::string>;

inline CommandResult command_null() {
  return CommandValue{};
}

// A value or a record as the answer; a value that has no JSON text becomes its error sentence.
template <class T>
CommandResult command_value(const T& value) {
  auto text = write_json(value);
  if (!text) return std::unexpected("The answer could not be written: " + text.error().message);
  return CommandValue{std::move(*text)};
}

}  // namespace quorval::core
