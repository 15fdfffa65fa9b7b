#include "chrome/devtools_documents.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorval::chrome {

namespace {

// Chrome nests nodes far less deep than its own JSON limit; deeper is not attributed.
constexpr int kMaxNodeDepth = 512;
constexpr std::int64_t kDocumentNode = 9;

const std::string* string_member(const JsonValue& object, std::string_view key) {
  const JsonValue* v = object.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

SessionContexts& contexts_of(ClientPolicy& policy, const std::string& session) {
  return policy.session_contexts.try_emplace(session, policy.hash).first->second;
}

const SessionContexts* find_contexts(const ClientPolicy& policy, const std::string& session) {
  auto found = policy.session_contexts.find(session);
  return found == policy.session_contexts.end() ? nullptr : &found->second;
}

void erase_member(JsonValue& object, std::string_view key) {
  std::erase_if(object.members(), [&](const core::JsonMember& m) { return m.key == key; });
}

void record_node(IdSet& set, const JsonValue* id) {
  const auto value = cdp_integer_id(id);
  if (value && *value > 0 && set.size() < kMaxTrackedNodes) set.insert(*value);
}

bool node_known(const IdSet* set, const JsonValue* id) {
  const auto value = cdp_integer_id(id);
  return set && value && set->contains(*value);
}

// An about:blank or srcdoc document takes its origin from whoever made it: it is in scope only in a
// frame known to be in scope.
bool inherits_origin(std::string_view url) {
  return url.empty() || url == "about:blank" || url == "about:srcdoc";
}

bool document_in_scope(const ClientPolicy& policy, const std::string& session, std::string_view url,
                       const std::string* frame) {
  if (url_in_scope(policy, url)) return true;
  return inherits_origin(url) && frame && frame_in_scope(policy, session, *frame);
}

// The members of a DOM node as this policy knows them; any other is dropped, since it could carry
// nodes of another document.
bool known_node_member(std::string_view key) {
  static constexpr std::array<std::string_view, 35> kKeys = {"nodeId",
                                                             "parentId",
                                                             "backendNodeId",
                                                             "nodeType",
                                                             "nodeName",
                                                             "localName",
                                                             "nodeValue",
                                                             "childNodeCount",
                                                             "children",
                                                             "attributes",
                                                             "documentURL",
                                                             "baseURL",
                                                             "publicId",
                                                             "systemId",
                                                             "internalSubset",
                                                             "xmlVersion",
                                                             "name",
                                                             "value",
                                                             "pseudoType",
                                                             "pseudoIdentifier",
                                                             "shadowRootType",
                                                             "frameId",
                                                             "contentDocument",
                                                             "shadowRoots",
                                                             "templateContent",
                                                             "pseudoElements",
                                                             "importedDocument",
                                                             "distributedNodes",
                                                             "isSVG",
                                                             "compatibilityMode",
                                                             "assignedSlot",
                                                             "isScrollable",
                                                             "affectedByStartingStyles",
                                                             "adoptedStyleSheets",
                                                             "adProvenance"};
  return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
}

struct NodeWalk {
  const ClientPolicy& policy;
  const std::string& session;
  SessionContexts& contexts;

  // Keeps in `node` what lies in documents in scope and records the ids it keeps; false when the
  // node itself is a document out of scope. A node that is not a document belongs to the document
  // of the node it hangs from; `owner_frame` is the frame of the element that owns a content document.
  bool keep(JsonValue& node, const std::string* owner_frame, int depth) {
    if (!node.is_object() || depth > kMaxNodeDepth) return false;
    if (cdp_integer_id(node.find("nodeType")) == kDocumentNode) {
      const std::string* url = string_member(node, "documentURL");
      if (!document_in_scope(policy, session, url ? std::string_view(*url) : std::string_view(), owner_frame))
        return false;
    }
    std::erase_if(node.members(), [](const core::JsonMember& m) { return !known_node_member(m.key); });
    record_node(contexts.nodes, node.find("nodeId"));
    record_node(contexts.backend_nodes, node.find("backendNodeId"));
    for (const char* key : {"children", "shadowRoots", "pseudoElements"}) {
      if (JsonValue* list = node.find(key)) {
        if (!list->is_array() || !keep_all(list->as_array(), depth + 1)) erase_member(node, key);
      }
    }
    // A copy: erasing members below moves the node's others.
    const std::string* frame_text = string_member(node, "frameId");
    const std::optional<std::string> frame =
        frame_text ? std::optional<std::string>(*frame_text) : std::nullopt;
    for (const char* key : {"contentDocument", "templateContent", "importedDocument"}) {
      JsonValue* inner = node.find(key);
      if (!inner) continue;
      const bool content = std::string_view(key) == "contentDocument";
      if (!keep(*inner, content && frame ? &*frame : nullptr, depth + 1)) erase_member(node, key);
    }
    return true;
  }

  // Drops the nodes out of scope from the list; false when the list is not one of nodes.
  bool keep_all(core::JsonArray& nodes, int depth) {
    core::JsonArray kept;
    for (auto& node : nodes) {
      if (!node.is_object()) return false;
      if (keep(node, nullptr, depth)) kept.push_back(std::move(node));
    }
    nodes = std::move(kept);
    return true;
  }
};

// Accessibility nodes: a document's root names its frame; the others hang from a parent in the same
// answer, or are nodes of a DOM node seen in scope. Anything else is dropped and never recorded.
bool narrow_ax_nodes(ClientPolicy& policy, const std::string& session, core::JsonArray& nodes) {
  SessionContexts& contexts = contexts_of(policy, session);
  StringMap<std::size_t> by_id(16, SeededStringHash{policy.hash});
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].is_object()) return false;
    if (const std::string* id = string_member(nodes[i], "nodeId")) by_id.try_emplace(*id, i);
  }
  std::vector<std::optional<bool>> verdict(nodes.size());
  auto decide = [&](std::size_t start) {
    std::vector<std::size_t> chain;
    std::optional<bool> found;
    for (std::size_t at = start; !found;) {
      if (verdict[at]) {
        found = verdict[at];
        break;
      }
      // A parent chain longer than the answer loops.
      if (chain.size() > nodes.size()) {
        found = false;
        break;
      }
      chain.push_back(at);
      const JsonValue& node = nodes[at];
      if (const std::string* frame = string_member(node, "frameId")) {
        found = frame_in_scope(policy, session, *frame);
      } else if (const std::string* parent = string_member(node, "parentId");
                 parent && by_id.contains(*parent)) {
        at = by_id.find(*parent)->second;
      } else {
        found = node_known(&contexts.backend_nodes, node.find("backendDOMNodeId"));
      }
    }
    for (std::size_t at : chain) verdict[at] = found;
    return *found;
  };
  core::JsonArray kept;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!decide(i)) continue;
    record_node(contexts.backend_nodes, nodes[i].find("backendDOMNodeId"));
    kept.push_back(std::move(nodes[i]));
  }
  nodes = std::move(kept);
  return true;
}

bool narrow_ax_reply(ClientPolicy& policy, const std::string& session, JsonValue& result) {
  if (JsonValue* list = result.find("nodes")) {
    return list->is_array() && narrow_ax_nodes(policy, session, list->as_array());
  }
  if (JsonValue* node = result.find("node")) {
    core::JsonArray one;
    one.push_back(std::move(*node));
    if (!narrow_ax_nodes(policy, session, one) || one.empty()) return false;
    *node = std::move(one.front());
  }
  return true;
}

// The string indexes a snapshot document uses, in the members that hold them; a string used only
// through another member reads as empty, never as another document's.
void collect_indexes(const JsonValue* value, std::vector<bool>& used) {
  if (!value) return;
  if (value->is_array()) {
    for (const auto& item : value->as_array()) collect_indexes(&item, used);
    return;
  }
  const auto index = cdp_integer_id(value);
  if (index && *index >= 0 && static_cast<std::size_t>(*index) < used.size())
    used[static_cast<std::size_t>(*index)] = true;
}

void collect_document_strings(const JsonValue& document, std::vector<bool>& used) {
  for (const char* key : {"documentURL", "title", "baseURL", "contentLanguage", "encodingName", "publicId",
                          "systemId", "frameId"})
    collect_indexes(document.find(key), used);
  if (const JsonValue* nodes = document.find("nodes"); nodes && nodes->is_object()) {
    for (const char* key : {"nodeName", "nodeValue", "attributes"}) collect_indexes(nodes->find(key), used);
    for (const char* key : {"shadowRootType", "textValue", "inputValue", "pseudoType", "pseudoIdentifier",
                            "currentSourceURL", "originURL"}) {
      const JsonValue* rare = nodes->find(key);
      if (rare && rare->is_object()) collect_indexes(rare->find("value"), used);
    }
  }
  if (const JsonValue* layout = document.find("layout"); layout && layout->is_object()) {
    for (const char* key : {"styles", "text", "blendedBackgroundColors"})
      collect_indexes(layout->find(key), used);
  }
}

// A document of another site keeps its place (frames point at it by index) but shows nothing.
JsonValue empty_document(std::int64_t blank) {
  JsonValue document = JsonValue::object();
  for (const char* key : {"documentURL", "title", "baseURL", "contentLanguage", "encodingName", "publicId",
                          "systemId", "frameId"})
    document.set(key, blank);
  JsonValue nodes = JsonValue::object();
  for (const char* key : {"parentIndex", "nodeType", "nodeName", "nodeValue", "backendNodeId", "attributes"})
    nodes.set(key, JsonValue::array());
  JsonValue layout = JsonValue::object();
  for (const char* key : {"nodeIndex", "styles", "bounds", "text"}) layout.set(key, JsonValue::array());
  JsonValue none = JsonValue::object();
  none.set("index", JsonValue::array());
  layout.set("stackingContexts", std::move(none));
  JsonValue boxes = JsonValue::object();
  for (const char* key : {"layoutIndex", "bounds", "start", "length"}) boxes.set(key, JsonValue::array());
  document.set("nodes", std::move(nodes));
  document.set("layout", std::move(layout));
  document.set("textBoxes", std::move(boxes));
  return document;
}

bool narrow_snapshot(ClientPolicy& policy, const std::string& session, JsonValue& result) {
  JsonValue* documents = result.find("documents");
  JsonValue* strings = result.find("strings");
  if (!documents || !documents->is_array() || !strings || !strings->is_array()) return false;
  core::JsonArray& table = strings->as_array();
  auto string_at = [&](const JsonValue& document, const char* key) -> std::string {
    const auto index = cdp_integer_id(document.find(key));
    if (!index || *index < 0 || static_cast<std::size_t>(*index) >= table.size()) return {};
    const JsonValue& s = table[static_cast<std::size_t>(*index)];
    return s.is_string() ? s.as_string() : std::string();
  };
  SessionContexts& contexts = contexts_of(policy, session);
  std::vector<bool> used(table.size(), false);
  std::vector<bool> in_scope;
  for (const auto& document : documents->as_array()) {
    if (!document.is_object()) return false;
    const std::string frame = string_at(document, "frameId");
    const bool keep = document_in_scope(policy, session, string_at(document, "documentURL"), &frame);
    in_scope.push_back(keep);
    if (!keep) continue;
    collect_document_strings(document, used);
    const JsonValue* nodes = document.find("nodes");
    const JsonValue* ids = nodes && nodes->is_object() ? nodes->find("backendNodeId") : nullptr;
    if (ids && ids->is_array()) {
      for (const auto& id : ids->as_array()) record_node(contexts.backend_nodes, &id);
    }
  }
  if (in_scope.empty() || !in_scope.front()) return false;  // the tab's own document is not in scope
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!used[i]) table[i] = JsonValue("");
  }
  table.emplace_back("");
  const auto blank = static_cast<std::int64_t>(table.size() - 1);
  auto& list = documents->as_array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!in_scope[i]) list[i] = empty_document(blank);
  }
  return true;
}

// The node ids a DOM event names, each of which must be a node in scope ("previousNodeId" 0 means
// the first child).
bool event_nodes_known(const SessionContexts* contexts, const JsonValue& params) {
  for (const char* key :
       {"nodeId", "parentId", "parentNodeId", "hostId", "rootId", "pseudoElementId", "insertionPointId"}) {
    const JsonValue* id = params.find(key);
    if (id && !node_known(contexts ? &contexts->nodes : nullptr, id)) return false;
  }
  if (const JsonValue* previous = params.find("previousNodeId");
      previous && cdp_integer_id(previous) != 0 &&
      !node_known(contexts ? &contexts->nodes : nullptr, previous))
    return false;
  if (const JsonValue* ids = params.find("nodeIds")) {
    if (!ids->is_array()) return false;
    for (const auto& id : ids->as_array()) {
      if (!node_known(contexts ? &contexts->nodes : nullptr, &id)) return false;
    }
  }
  return true;
}

bool known_dom_event(std::string_view method) {
  static constexpr std::array<std::string_view, 19> kEvents = {"DOM.attributeModified",
                                                               "DOM.adoptedStyleSheetsModified",
                                                               "DOM.attributeRemoved",
                                                               "DOM.characterDataModified",
                                                               "DOM.childNodeCountUpdated",
                                                               "DOM.childNodeInserted",
                                                               "DOM.childNodeRemoved",
                                                               "DOM.distributedNodesUpdated",
                                                               "DOM.documentUpdated",
                                                               "DOM.inlineStyleInvalidated",
                                                               "DOM.pseudoElementAdded",
                                                               "DOM.topLayerElementsUpdated",
                                                               "DOM.scrollableFlagUpdated",
                                                               "DOM.adRelatedStateUpdated",
                                                               "DOM.pseudoElementRemoved",
                                                               "DOM.setChildNodes",
                                                               "DOM.shadowRootPopped",
                                                               "DOM.shadowRootPushed",
                                                               "DOM.affectedByStartingStylesFlagUpdated"};
  return std::find(kEvents.begin(), kEvents.end(), method) != kEvents.end();
}

bool narrow_dom_event(ClientPolicy& policy, const std::string& session, std::string_view method,
                      JsonValue& message) {
  if (!known_dom_event(method)) return false;
  if (method == "DOM.documentUpdated") {
    // Chrome forgets every node id it gave the session.
    contexts_of(policy, session).nodes.clear();
    return true;
  }
  JsonValue* params = message.find("params");
  if (!params || !params->is_object()) return method == "DOM.topLayerElementsUpdated";
  SessionContexts& contexts = contexts_of(policy, session);
  if (!event_nodes_known(&contexts, *params)) return false;
  NodeWalk walk{policy, session, contexts};
  for (const char* key : {"node", "root", "pseudoElement"}) {
    if (JsonValue* node = params->find(key); node && !walk.keep(*node, nullptr, 0)) return false;
  }
  if (JsonValue* nodes = params->find("nodes")) {
    if (!nodes->is_array() || !walk.keep_all(nodes->as_array(), 0)) return false;
  }
  if (method == "DOM.childNodeRemoved") {
    if (auto id = cdp_integer_id(params->find("nodeId"))) contexts.nodes.erase(*id);
  }
  return true;
}

}  // namespace

bool frame_in_scope(const ClientPolicy& policy, const std::string& session, std::string_view frame) {
  auto target = policy.session_targets.find(session);
  if (target != policy.session_targets.end() && frame == target->second) return true;
  const SessionContexts* contexts = find_contexts(policy, session);
  return contexts && contexts->frames.contains(frame);
}

bool named_nodes_in_scope(const ClientPolicy& policy, const std::string& session, const JsonValue& params) {
  const SessionContexts* contexts = find_contexts(policy, session);
  const JsonValue* node = params.find("nodeId");
  if (node && !node->is_null() && !node_known(contexts ? &contexts->nodes : nullptr, node)) return false;
  const IdSet* backend = contexts ? &contexts->backend_nodes : nullptr;
  const JsonValue* backend_node = params.find("backendNodeId");
  if (backend_node && !backend_node->is_null() && !node_known(backend, backend_node)) return false;
  if (const JsonValue* ids = params.find("backendNodeIds"); ids && !ids->is_null()) {
    if (!ids->is_array()) return false;
    for (const auto& id : ids->as_array()) {
      if (!node_known(backend, &id)) return false;
    }
  }
  return true;
}

ReplyScope reply_scope_of(std::string_view method) {
  if (method == "DOM.getDocument") return ReplyScope::document;
  if (method == "DOM.describeNode") return ReplyScope::node;
  if (method == "DOM.getNodeForLocation") return ReplyScope::location;
  if (method == "DOMSnapshot.captureSnapshot") return ReplyScope::snapshot;
  if (method.starts_with("Accessibility.")) return ReplyScope::accessibility;
  return ReplyScope::plain;
}

bool narrow_reply(ClientPolicy& policy, const std::string& session, ReplyScope scope, JsonValue& message) {
  JsonValue* result = message.find("result");
  if (scope == ReplyScope::plain || !result) return true;  // an error carries no document
  if (!result->is_object()) return false;
  SessionContexts& contexts = contexts_of(policy, session);
  NodeWalk walk{policy, session, contexts};
  switch (scope) {
    case ReplyScope::document: {
      // A new document tree: Chrome has dropped every node id it gave before.
      contexts.nodes.clear();
      JsonValue* root = result->find("root");
      return root && walk.keep(*root, nullptr, 0);
    }
    case ReplyScope::node: {
      JsonValue* node = result->find("node");
      return node && walk.keep(*node, nullptr, 0);
    }
    case ReplyScope::location: {
      const std::string* frame = string_member(*result, "frameId");
      if (!frame || !frame_in_scope(policy, session, *frame)) return false;
      record_node(contexts.nodes, result->find("nodeId"));
      record_node(contexts.backend_nodes, result->find("backendNodeId"));
      return true;
    }
    case ReplyScope::snapshot:
      return narrow_snapshot(policy, session, *result);
    case ReplyScope::accessibility:
      return narrow_ax_reply(policy, session, *result);
    case ReplyScope::plain:
      break;
  }
  return true;
}

bool narrow_event(ClientPolicy& policy, const std::string& session, std::string_view method,
                  JsonValue& message) {
  if (method.starts_with("DOM.")) return narrow_dom_event(policy, session, method, message);
  if (!method.starts_with("Accessibility.")) return true;
  JsonValue* params = message.find("params");
  if (!params || !params->is_object()) return false;
  if (method == "Accessibility.nodesUpdated") {
    JsonValue* nodes = params->find("nodes");
    return nodes && nodes->is_array() && narrow_ax_nodes(policy, session, nodes->as_array());
  }
  if (method == "Accessibility.loadComplete") {
    JsonValue* root = params->find("root");
    if (!root) return false;
    core::JsonArray one;
    one.push_back(std::move(*root));
    if (!narrow_ax_nodes(policy, session, one) || one.empty()) return false;
    *root = std::move(one.front());
    return true;
  }
  return false;
}

}  // namespace quorval::chrome
