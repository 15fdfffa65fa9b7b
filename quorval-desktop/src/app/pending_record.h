#pragma once

// A command argument whose record type belongs to an area that is not part of this build yet: it
// takes any JSON object (or the positional array form) and keeps it whole. The area replaces the
// type with its record, keeping the name, and the command reads that instead.

#include <expected>
#include <string>

#include "core/json_record.h"

namespace quorval::app {

template <class T>
struct PendingRecordCodec {
  static std::expected<T, core::JsonError> read(const core::JsonValue& v) {
    if (!v.is_object() && !v.is_array()) {
      return std::unexpected(core::json_invalid_type(v, "struct " + std::string(T::record_name)));
    }
    return T{v.canonical()};
  }
  static void write(core::JsonWriter& w, const T& t) { w.value(t.json); }
};

}  // namespace quorval::app

#define QUORVAL_PENDING_RECORD(ns, Name)                   \
  namespace ns {                                           \
  struct Name {                                            \
    static constexpr std::string_view record_name = #Name; \
    ::quorval::core::JsonValue json;                       \
  };                                                       \
  }                                                        \
  template <>                                              \
  struct quorval::core::JsonCodec<ns::Name> : ::quorval::PendingRecordCodec<ns::Name> {}
