#pragma once

// The documents of a tab in scope: which DOM nodes, accessibility nodes and snapshot documents of a
// tab session belong to a document whose origin is in scope. A frame of another site inside an EHR
// tab shares the tab's session (and, on the same site, its process); its nodes are another site's
// data. A node is usable only once it was seen in a document in scope; one that cannot be
// attributed stays out of reach.
//
// Part of the broker's command policy: these work on its `ClientPolicy` and belong to its task.

#include <string>
#include <string_view>

#include "chrome/devtools_policy.h"

namespace quorval::chrome {

// The main frame (its id is the tab's target id), or a frame whose main world is in scope.
bool frame_in_scope(const ClientPolicy& policy, const std::string& session, std::string_view frame);

// Every DOM node the request's params name ("nodeId", "backendNodeId", "backendNodeIds") was seen in
// a document in scope.
bool named_nodes_in_scope(const ClientPolicy& policy, const std::string& session, const JsonValue& params);

// What the reply to this method of a tab session must have narrowed.
ReplyScope reply_scope_of(std::string_view method);

// Narrows a reply to the documents in scope and records the nodes it keeps. False when nothing of
// it may reach the client (the caller answers with the refusal instead).
bool narrow_reply(ClientPolicy& policy, const std::string& session, ReplyScope scope, JsonValue& message);

// Narrows a "DOM." or "Accessibility." event of a tab session in scope; false to drop it. Events of
// other domains pass untouched.
bool narrow_event(ClientPolicy& policy, const std::string& session, std::string_view method,
                  JsonValue& message);

}  // namespace quorval::chrome
