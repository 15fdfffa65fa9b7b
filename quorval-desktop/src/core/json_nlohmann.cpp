#include "core/json_nlohmann.h"

namespace quorval::core {

nlohmann::json to_nlohmann(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::null:
      return nullptr;
    case JsonKind::boolean:
      return v.as_bool();
    case JsonKind::integer:
      if (v.is_negative_integer()) return v.as_negative_integer();
      return v.as_unsigned_integer();
    case JsonKind::floating:
      return v.as_float().value;
    case JsonKind::string:
      return v.as_string();
    case JsonKind::array: {
      auto out = nlohmann::json::array();
      for (const auto& e : v.as_array()) out.push_back(to_nlohmann(e));
      return out;
    }
    case JsonKind::object: {
      auto out = nlohmann::json::object();
      for (const auto& m : v.members()) out[m.key] = to_nlohmann(m.value);
      return out;
    }
  }
  return nullptr;
}

JsonValue from_nlohmann(const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded:
      return JsonValue();
    case T::boolean:
      return JsonValue(j.get<bool>());
    case T::number_integer:
      return JsonValue(j.get<std::int64_t>());
    case T::number_unsigned:
      return JsonValue(j.get<std::uint64_t>());
    case T::number_float:
      return JsonValue(j.get<double>());
    case T::string:
      return JsonValue(j.get_ref<const std::string&>());
    case T::array: {
      JsonArray items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(from_nlohmann(e));
      return JsonValue(std::move(items));
    }
    case T::object: {
      auto out = JsonValue::object();
      for (const auto& [k, e] : j.items()) out.set(k, from_nlohmann(e));
      return out;
    }
    case T::binary: {
      JsonArray items;
      for (auto b : j.get_binary()) items.emplace_back(b);
      return JsonValue(std::move(items));
    }
  }
  return JsonValue();
}

}  // namespace quorval::core
