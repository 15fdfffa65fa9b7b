// Screen mode: one window with an accessibility tree, a focused field and a screenshot whose hash
// moves whenever input changes something.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fake_native.h"

namespace fake_native {

namespace {

std::uint64_t fnv1a(std::string_view text, std::uint64_t basis) {
  std::uint64_t h = basis;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string str_or(const json& object, const char* key, std::string fallback = {}) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

bool contains(const json& bounds, double x, double y) {
  if (!bounds.is_object()) return false;
  const double bx = bounds.value("x", 0.0), by = bounds.value("y", 0.0);
  const double w = bounds.value("width", 0.0), h = bounds.value("height", 0.0);
  return x >= bx && y >= by && x < bx + w && y < by + h;
}

json failure(std::string sentence) {
  return json{{"ok", false}, {"error", std::move(sentence)}};
}

// The editable node under a point; the last one in tree order wins, as the topmost.
json* node_at(json& screen, double x, double y, bool editable_only) {
  json* found = nullptr;
  if (!screen.contains("nodes") || !screen["nodes"].is_array()) return nullptr;
  for (auto& node : screen["nodes"]) {
    if (editable_only && !node.value("editable", false)) continue;
    if (node.contains("bounds") && contains(node["bounds"], x, y)) found = &node;
  }
  return found;
}

json* node_by_id(json& screen, const std::string& id) {
  if (id.empty() || !screen.contains("nodes") || !screen["nodes"].is_array()) return nullptr;
  for (auto& node : screen["nodes"]) {
    if (node.value("id", std::string()) == id) return &node;
  }
  return nullptr;
}

void bump(json& screen) {
  screen["revision"] = screen.value("revision", 0) + 1;
}

}  // namespace

std::string screen_hash(const json& screen) {
  const std::string basis =
      str_or(screen, "hash_seed", "screen") + "#" + std::to_string(screen.value("revision", 0));
  std::string out;
  char buf[17];
  for (std::uint64_t i = 0; i < 4; ++i) {
    std::snprintf(
        buf, sizeof buf, "%016llx",
        static_cast<unsigned long long>(fnv1a(basis, 0xcbf29ce484222325ULL + i * 0x9e3779b97f4a7c15ULL)));
    out += buf;
  }
  return out;
}

json screen_observation(const json& screen) {
  json context = {
      {"application", str_or(screen, "application", "Fake EHR")},
      {"window_title", screen.contains("window_title") ? screen["window_title"] : json(nullptr)},
      {"focused_role", screen.contains("focused_role") ? screen["focused_role"] : json(nullptr)},
      {"focused_value", screen.contains("focused_value") ? screen["focused_value"] : json(nullptr)},
      {"visible_text", str_or(screen, "visible_text")},
      // A stand-in screen is all record unless it says which part is.
      {"record_text", screen.contains("record_text") ? screen["record_text"] : json(str_or(screen, "visible_text"))},
  };
  json result = {
      {"context", context},
      {"nodes", screen.contains("nodes") ? screen["nodes"] : json::array()},
      {"ocr_blocks", screen.contains("ocr_blocks") ? screen["ocr_blocks"] : json::array()},
      {"scope", screen.contains("scope") ? screen["scope"] : json(nullptr)},
      {"record_hash", "record-" + str_or(screen, "record_seed", "record")},
  };
  result["screenshot_hash"] =
      screen.contains("screenshot_hash") ? screen["screenshot_hash"] : json(screen_hash(screen));
  return json{{"ok", true}, {"result", result}};
}

json screen_act(json& screen, const json& request) {
  const json scope = screen.contains("scope") ? screen["scope"] : json(nullptr);
  if (!request.contains("scope") || request["scope"] != scope) {
    return failure("The foreground window changed since it was observed.");
  }
  if (!request.contains("action") || !request["action"].is_object()) return failure("Malformed action.");
  const json& action = request["action"];
  const std::string kind = str_or(action, "kind");
  screen["last_action"] = action;
  if (kind == "type") {
    const json current = screen.contains("focused_value") ? screen["focused_value"] : json(nullptr);
    if (action.contains("expected_value") && action["expected_value"] != current) {
      return failure("The focused field changed since it was observed.");
    }
    std::string value = str_or(action, "value");
    if (!action.value("replace", false) && current.is_string()) value = current.get<std::string>() + value;
    screen["focused_value"] = value;
    if (json* node = node_by_id(screen, str_or(screen, "focused_node"))) (*node)["value"] = value;
    bump(screen);
  } else if (kind == "type_into") {
    json* node = node_at(screen, action.value("x", 0.0), action.value("y", 0.0), true);
    if (!node) return failure("No field at that point.");
    const json current = node->contains("value") ? (*node)["value"] : json(nullptr);
    if (action.contains("expected_value") && action["expected_value"] != current) {
      return failure("The field changed since it was observed.");
    }
    std::string value = str_or(action, "value");
    if (!action.value("replace", false) && current.is_string()) value = current.get<std::string>() + value;
    (*node)["value"] = value;
    screen["focused_node"] = (*node)["id"];
    screen["focused_role"] = (*node)["role"];
    screen["focused_value"] = value;
    bump(screen);
  } else if (kind == "click") {
    if (json* node = node_at(screen, action.value("x", 0.0), action.value("y", 0.0), false)) {
      screen["focused_node"] = (*node)["id"];
      screen["focused_role"] = (*node)["role"];
      screen["focused_value"] = node->contains("value") ? (*node)["value"] : json(nullptr);
    }
    screen["clicks"] = screen.value("clicks", 0) + 1;
    bump(screen);
  } else if (kind == "key" || kind == "scroll") {
    bump(screen);
  } else {
    return failure("Unsupported action.");
  }
  return json{{"ok", true}, {"result", nullptr}};
}

}  // namespace fake_native
