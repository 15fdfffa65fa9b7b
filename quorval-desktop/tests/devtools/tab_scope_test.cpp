// What a session on an EHR tab may reach through the broker, against a real headless Chromium:
// nothing of another site, the whole browser, the file system or a nested message, and only flat
// sessions; a tab that leaves the scope loses access although the client never asked for target
// events; and the methods a scoped tab needs still work.
//
// One Chromium and one connected session serve every part, so it costs a single browser start.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "chrome/devtools_policy.h"
#include "core/http_client.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "devtools/chromium.h"
#include "devtools/devtools_app.h"
#include "devtools/ws_peer.h"
#include "support/test_server.h"

namespace quorval::testing {
namespace {

using namespace std::chrono_literals;
using core::JsonValue;

// What the other site's page says; no message the client gets may carry it.
constexpr const char* kForeignText = "A letter of another site";

std::string text(const JsonValue& v) {
  return core::write_json(v).value_or("?");
}

std::string quoted(const std::string& s) {
  return core::write_json(JsonValue(s)).value_or("\"\"");
}

bool refused(const JsonValue& reply) {
  const JsonValue* error = reply.find("error");
  const JsonValue* message = error ? error->find("message") : nullptr;
  const JsonValue* code = error ? error->find("code") : nullptr;
  return message && message->is_string() && message->as_string() == chrome::kCdpRefusalMessage && code &&
         *code == JsonValue(chrome::kCdpRefusalCode);
}

// Opens a tab as the user would, straight on Chromium's own endpoint (headless takes one page on
// its command line).
bool open_tab(const std::filesystem::path& user_data, const std::string& url) {
  std::ifstream port_file(user_data / "DevToolsActivePort");
  std::string port;
  if (!std::getline(port_file, port) || port.empty()) return false;
  core::Runtime runtime;
  core::HttpClientOptions options;
  options.allow_plain_loopback = true;
  auto client = core::HttpClient::create(runtime.executor(), options);
  if (!client) return false;
  core::HttpRequest request;
  request.method = "PUT";
  request.url = "http://127.0.0.1:" + port + "/json/new?" + url;
  auto sent = runtime.block_on((*client)->send(std::move(request), 10s), 15s);
  return sent && *sent && (*sent)->status == 200;
}

// Chromium with four EHR tabs and a connected remote-debugging session whose scope is the EHR
// origin. Another page server on a second port is a different origin: another site.
struct Rig {
  test::TestServer ehr;
  test::TestServer other;
  std::string ehr_origin;
  std::string other_origin;
  DevToolsApp app;
  std::optional<Chromium> chromium;
  WsPeer relay;
  std::optional<WsPeerConnection> relay_side;
  std::int64_t last_id = 1000;
  std::string failure;  // why the rig could not be built

  Rig() {
    for (const char* path : {"/chart", "/notes", "/wander"}) {
      ehr.route("GET", path,
                test::Route{200, {{"Content-Type", "text/html"}}, "<html><body>EHR record</body></html>"});
    }
    other.route("GET", "/mail",
                test::Route{200,
                            {{"Content-Type", "text/html"}},
                            std::string("<html><body>") + kForeignText + "<input value=\"" + kForeignText +
                                "\"></body></html>"});
    // The other site's page posts the letter once loaded, as a mail page sends what was typed.
    other.route("GET", "/compose",
                test::Route{200,
                            {{"Content-Type", "text/html"}},
                            std::string("<html><body><script>fetch('/send', {method: 'POST', body: '") +
                                kForeignText + "'})</script></body></html>"});
    other.route("POST", "/send", test::Route{204, {}, ""});
    ehr_origin = ehr.base_url("127.0.0.1");
    other_origin = other.base_url("127.0.0.1");
    // An EHR page that frames another site (another port of the same host: the frame shares the
    // tab's process, so its contexts come on the tab's own session).
    ehr.route("GET", "/framed",
              test::Route{
                  200,
                  {{"Content-Type", "text/html"}},
                  "<html><body>EHR record<iframe src=\"" + other_origin + "/mail\"></iframe></body></html>"});
    chromium.emplace(app.config() / "chromium", std::vector<std::string>{ehr_origin + "/chart"});
    auto available = [&] {
      auto status = core::parse_json(app.call("chrome_status").json);
      const JsonValue* a = status ? status->find("available") : nullptr;
      return a && a->is_bool() && a->as_bool();
    };
    if (!eventually(available, 30s)) {
      failure = "Chromium wrote no usable DevToolsActivePort";
      return;
    }
    for (const char* path : {"/notes", "/wander", "/framed"}) {
      if (!open_tab(app.config() / "chromium", ehr_origin + path)) {
        failure = std::string("could not open ") + path;
        return;
      }
    }
    ConnectArgs args;
    args.relay = relay.url(relay_path("s1"), "localhost");
    args.origin = ehr_origin;
    auto reply = app.start("chrome_connect", args.json());
    relay_side = relay.accept(30s);
    if (!relay_side || !relay_side->receive()) {
      failure = "the relay was never opened";
      return;
    }
    relay_side->send(R"({"quorval":"ready"})");
    auto connected = reply->wait(10s);
    if (!connected || !connected->ok)
      failure = "chrome_connect failed: " + (connected ? connected->json : "");
  }

  // Sends the request with a fresh id and answers Chrome's or the broker's reply; the events that
  // came before it go to `seen`.
  JsonValue call(const std::string& method, const std::string& params = "{}", const std::string& session = "",
                 std::vector<JsonValue>* seen = nullptr) {
    const std::int64_t id = ++last_id;
    std::string request =
        R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params;
    if (!session.empty()) request += R"(,"sessionId":)" + quoted(session);
    relay_side->send(request + "}");
    return reply_to(*relay_side, id, seen);
  }

  // The target id of the tab showing this EHR path, once Chromium lists it.
  std::string target_of(const std::string& path) {
    std::string found;
    eventually(
        [&] {
          auto list = call("Target.getTargets");
          const JsonValue* result = list.find("result");
          const JsonValue* infos = result ? result->find("targetInfos") : nullptr;
          if (!infos || !infos->is_array()) return false;
          for (const auto& info : infos->as_array()) {
            if (info.find("url")->as_string() == ehr_origin + path)
              found = info.find("targetId")->as_string();
          }
          return !found.empty();
        },
        20s);
    return found;
  }

  // A flat session on the tab showing this EHR path, once its document has committed.
  std::string session_on(const std::string& path) {
    const std::string target = target_of(path);
    if (target.empty()) return {};
    auto attached = call("Target.attachToTarget", R"({"flatten":true,"targetId":)" + quoted(target) + "}");
    const JsonValue* result = attached.find("result");
    const JsonValue* session = result ? result->find("sessionId") : nullptr;
    if (!session || !session->is_string()) return {};
    const std::string id = session->as_string();
    const bool committed =
        eventually([&] { return evaluate(id, "location.origin") == JsonValue(ehr_origin); }, 10s);
    return committed ? id : std::string();
  }

  // The value of the expression in the tab, or the whole reply when there is none.
  JsonValue evaluate(const std::string& session, const std::string& expression) {
    auto reply = call("Runtime.evaluate", R"({"returnByValue":true,"expression":)" + quoted(expression) + "}",
                      session);
    const JsonValue* result = reply.find("result");
    const JsonValue* inner = result ? result->find("result") : nullptr;
    const JsonValue* value = inner ? inner->find("value") : nullptr;
    return value ? *value : reply;
  }
};

struct Row {
  const char* name;
  const char* method;
  // Parameters; $TARGET, $SESSION, $OTHER and $DOWNLOADS are filled in.
  const char* params;
  bool on_session;  // sent on the tab's session, else without one
};

// Each reaches another site, the whole browser, the file system or a nested session.
const Row kRefused[] = {
    {"AllCookies", "Network.getAllCookies", "{}", true},
    {"CookiesOfAnotherSite", "Network.getCookies", R"({"urls":["$OTHER/mail"]})", true},
    {"ClearBrowserCookies", "Network.clearBrowserCookies", "{}", true},
    {"StorageCookies", "Storage.getCookies", "{}", true},
    {"ClearAnotherOrigin", "Storage.clearDataForOrigin", R"({"origin":"$OTHER","storageTypes":"all"})", true},
    {"PageDownloads", "Page.setDownloadBehavior", R"({"behavior":"allow","downloadPath":"$DOWNLOADS"})",
     true},
    {"BrowserDownloads", "Browser.setDownloadBehavior", R"({"behavior":"allow","downloadPath":"$DOWNLOADS"})",
     true},
    {"ExposeProtocol", "Target.exposeDevToolsProtocol", R"({"targetId":"$TARGET"})", false},
    {"ExposeProtocolOnSession", "Target.exposeDevToolsProtocol", R"({"targetId":"$TARGET"})", true},
    {"NestedAutoAttach", "Target.setAutoAttach",
     R"({"autoAttach":true,"flatten":false,"waitForDebuggerOnStart":false})", false},
    {"NestedAttach", "Target.attachToTarget", R"({"flatten":false,"targetId":"$TARGET"})", false},
    {"NestedMessage", "Target.sendMessageToTarget",
     R"({"sessionId":"$SESSION","message":"{\"id\":1,\"method\":\"Network.getAllCookies\"}"})", false},
    {"NestedMessageOnSession", "Target.sendMessageToTarget",
     R"({"sessionId":"$SESSION","message":"{\"id\":1,\"method\":\"Browser.getVersion\"}"})", true},
    {"FileInput", "DOM.setFileInputFiles", R"({"files":["/etc/passwd"],"nodeId":1})", true},
    // A world with universal access on the tab's main frame (its id is the target's) reads other
    // sites with the user's cookies.
    {"UniversalAccessWorld", "Page.createIsolatedWorld",
     R"({"frameId":"$TARGET","grantUniveralAccess":true})", true},
};

std::string fill(std::string params, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values) {
    for (auto at = params.find(key); at != std::string::npos; at = params.find(key, at + value.size()))
      params.replace(at, key.size(), value);
  }
  return params;
}

void browser_wide_and_other_site_methods_are_refused(Rig& rig) {
  const std::string target = rig.target_of("/chart");
  const std::string session = rig.session_on("/chart");
  ASSERT_FALSE(session.empty());
  TempDir downloads;
  for (const auto& row : kRefused) {
    const std::string params = fill(row.params, {{"$TARGET", target},
                                                 {"$SESSION", session},
                                                 {"$OTHER", rig.other_origin},
                                                 {"$DOWNLOADS", downloads.path().string()}});
    auto reply = rig.call(row.method, params, row.on_session ? session : "");
    EXPECT_TRUE(refused(reply)) << row.name << ": " << row.method << " " << params << " -> " << text(reply);
  }
  EXPECT_TRUE(std::filesystem::is_empty(downloads.path()));
  // The tab's own session still works after all of them.
  EXPECT_EQ(rig.evaluate(session, "1+1"), JsonValue(2));
}

void nested_message_never_reaches_a_tab(Rig& rig) {
  const std::string target = rig.target_of("/chart");
  const std::string flat = rig.session_on("/chart");
  ASSERT_FALSE(flat.empty());
  // A nested session is refused; were one granted, its messages would bypass every check.
  auto nested = rig.call("Target.attachToTarget", R"({"flatten":false,"targetId":)" + quoted(target) + "}");
  EXPECT_TRUE(refused(nested)) << text(nested);
  const JsonValue* result = nested.find("result");
  const JsonValue* id = result ? result->find("sessionId") : nullptr;
  std::vector<JsonValue> seen;
  for (const std::string& session : {id && id->is_string() ? id->as_string() : flat, flat}) {
    const std::string inner = R"({"id":1,"method":"Network.getAllCookies"})";
    auto sent =
        rig.call("Target.sendMessageToTarget",
                 R"({"message":)" + quoted(inner) + R"(,"sessionId":)" + quoted(session) + "}", "", &seen);
    EXPECT_TRUE(refused(sent)) << text(sent);
  }
  // Whatever Chrome would have answered inside arrives as an event; none may come.
  rig.call("Browser.getVersion", "{}", "", &seen);
  for (const auto& message : seen) {
    const JsonValue* method = message.find("method");
    EXPECT_FALSE(method && *method == JsonValue("Target.receivedMessageFromTarget")) << text(message);
  }
}

void sessions_are_flat_even_when_the_client_does_not_say_so(Rig& rig) {
  const std::string target = rig.target_of("/notes");
  ASSERT_FALSE(target.empty());
  auto attached = rig.call("Target.attachToTarget", R"({"targetId":)" + quoted(target) + "}");
  const JsonValue* result = attached.find("result");
  ASSERT_TRUE(result && result->find("sessionId")) << text(attached);
  const std::string session = result->find("sessionId")->as_string();
  // A nested session would not answer commands that carry its session id.
  EXPECT_TRUE(
      eventually([&] { return rig.evaluate(session, "location.origin") == JsonValue(rig.ehr_origin); }, 10s));
  auto detached = rig.call("Target.detachFromTarget", R"({"sessionId":)" + quoted(session) + "}");
  EXPECT_TRUE(detached.find("result")) << text(detached);
}

void tab_that_navigates_away_loses_access_without_target_events_asked(Rig& rig) {
  const std::string session = rig.session_on("/wander");
  ASSERT_FALSE(session.empty());
  std::vector<JsonValue> seen;
  rig.call("Runtime.evaluate",
           R"({"expression":)" + quoted("location.href = " + quoted(rig.other_origin + "/mail")) + "}",
           session, &seen);
  bool lost = false;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !lost && std::chrono::steady_clock::now() < until;) {
    auto reply = rig.call("Runtime.evaluate", R"({"expression":"location.href","returnByValue":true})",
                          session, &seen);
    lost = refused(reply);
    // Until the broker learns of the move, the answer may still come from the tab; never from the
    // other site.
    const JsonValue* result = reply.find("result");
    const JsonValue* inner = result ? result->find("result") : nullptr;
    const JsonValue* value = inner ? inner->find("value") : nullptr;
    if (value && value->is_string()) {
      EXPECT_FALSE(value->as_string().starts_with(rig.other_origin)) << "read the other site";
    }
  }
  EXPECT_TRUE(lost) << "the session still reaches the tab after it left the EHR origin";
  for (const auto& message : seen) {
    const JsonValue* method = message.find("method");
    if (!method || !method->is_string()) continue;
    EXPECT_FALSE(method->as_string() == "Target.targetInfoChanged" ||
                 method->as_string() == "Target.targetCreated")
        << "the client never asked for target events: " << text(message);
    const JsonValue* on = message.find("sessionId");
    if (on && on->is_string() && on->as_string() == session) {
      EXPECT_EQ(text(message).find(rig.other_origin), std::string::npos) << "an event of the other site";
    }
  }
}

const JsonValue* path_of(const JsonValue& v, std::initializer_list<const char*> keys) {
  const JsonValue* at = &v;
  for (const char* key : keys) {
    at = at->is_object() ? at->find(key) : nullptr;
    if (!at) return nullptr;
  }
  return at;
}

std::string text_at(const JsonValue& v, std::initializer_list<const char*> keys) {
  const JsonValue* at = path_of(v, keys);
  return at && at->is_string() ? at->as_string() : std::string();
}

// A frame of another site inside an EHR tab is another site: no script, object or world of its
// contexts is reachable, while the tab's own main world still is.
void frames_of_another_origin_are_out_of_reach(Rig& rig) {
  const std::string session = rig.session_on("/framed");
  ASSERT_FALSE(session.empty());
  std::vector<JsonValue> seen;
  ASSERT_TRUE(rig.call("Runtime.enable", "{}", session, &seen).find("result"));
  struct Context {
    std::int64_t id = 0;
    std::string unique_id;
    std::string frame;
  };
  std::optional<Context> own, framed;
  eventually(
      [&] {
        for (const auto& m : seen) {
          if (text_at(m, {"method"}) != "Runtime.executionContextCreated" ||
              text_at(m, {"sessionId"}) != session)
            continue;
          const JsonValue* is_default = path_of(m, {"params", "context", "auxData", "isDefault"});
          if (!is_default || *is_default != JsonValue(true)) continue;
          Context c{chrome::cdp_integer_id(path_of(m, {"params", "context", "id"})).value_or(0),
                    text_at(m, {"params", "context", "uniqueId"}),
                    text_at(m, {"params", "context", "auxData", "frameId"})};
          const std::string origin = text_at(m, {"params", "context", "origin"});
          if (origin == rig.ehr_origin) own = c;
          if (origin == rig.other_origin) framed = c;
        }
        if (own && framed) return true;
        rig.call("Runtime.evaluate", R"({"expression":"1"})", session, &seen);
        return false;
      },
      20s);
  ASSERT_TRUE(own && framed) << "Chromium announced no context of the framed site";

  const std::string read = R"("expression":"document.body.innerText","returnByValue":true)";
  auto frame_element =
      rig.call("Runtime.evaluate", R"x({"expression":"document.querySelector('iframe')"})x", session);
  const std::string element = text_at(frame_element, {"result", "result", "objectId"});
  ASSERT_FALSE(element.empty()) << text(frame_element);
  // An object of the iframe's own context, its id guessed from the form "<isolate>.<context>.<n>".
  const std::string framed_document =
      element.substr(0, element.find('.')) + "." + std::to_string(framed->id) + ".1";

  const std::string body =
      R"("functionDeclaration":"function(){return (this.body || this).innerText}","returnByValue":true)";
  const std::pair<const char*, std::string> refused_calls[] = {
      {"Runtime.evaluate", "{" + read + R"(,"contextId":)" + std::to_string(framed->id) + "}"},
      {"Runtime.evaluate",
       "{" + read + R"(,"uniqueContextId":)" + quoted(std::as_const(framed->unique_id)) + "}"},
      {"Runtime.evaluate", "{" + read + R"(,"includeCommandLineAPI":true})"},
      {"Runtime.callFunctionOn", "{" + body + R"(,"executionContextId":)" + std::to_string(framed->id) + "}"},
      {"Runtime.callFunctionOn", "{" + body + R"(,"objectId":)" + quoted(framed_document) + "}"},
      {"Runtime.getProperties", R"({"objectId":)" + quoted(framed_document) + "}"},
      {"Page.createIsolatedWorld",
       R"({"worldName":"w","frameId":)" + quoted(std::as_const(framed->frame)) + "}"},
      {"Accessibility.getFullAXTree", R"({"frameId":)" + quoted(std::as_const(framed->frame)) + "}"},
  };
  for (const auto& [method, params] : refused_calls) {
    auto reply = rig.call(method, params, session);
    EXPECT_TRUE(refused(reply)) << method << " " << params << " -> " << text(reply);
  }

  // The tab's own main world, named or not, and its objects.
  EXPECT_EQ(rig.evaluate(session, "document.body.innerText"), JsonValue("EHR record"));
  auto named =
      rig.call("Runtime.evaluate", "{" + read + R"(,"contextId":)" + std::to_string(own->id) + "}", session);
  EXPECT_EQ(text_at(named, {"result", "result", "value"}), "EHR record") << text(named);
  auto on_object =
      rig.call("Runtime.callFunctionOn", "{" + body + R"(,"objectId":)" + quoted(element) + "}", session);
  EXPECT_TRUE(path_of(on_object, {"result", "result"})) << text(on_object);
  auto world = rig.call("Page.createIsolatedWorld",
                        R"({"worldName":"w","frameId":)" + quoted(std::as_const(own->frame)) + "}", session);
  EXPECT_TRUE(path_of(world, {"result", "executionContextId"})) << text(world);
}

bool carries_foreign_text(const JsonValue& message) {
  return text(message).find(kForeignText) != std::string::npos;
}

// The framed site's document is as out of reach through the DOM, its snapshot and its accessibility
// tree as through script: every way in is tried as an attacker would, by the ids the client is given
// and by ids it guesses (Chrome numbers nodes from 1), while the EHR page's own document still reads.
void documents_of_another_origin_are_out_of_reach(Rig& rig) {
  const std::string session = rig.session_on("/framed");
  ASSERT_FALSE(session.empty());
  std::vector<JsonValue> seen;
  auto call = [&](const std::string& method, const std::string& params) {
    auto reply = rig.call(method, params, session, &seen);
    seen.push_back(reply);
    return reply;
  };
  ASSERT_TRUE(call("DOM.enable", "{}").find("result"));
  ASSERT_TRUE(call("Page.enable", "{}").find("result"));

  // The whole tree, frames pierced: the EHR document is there, the framed one is not.
  auto document = call("DOM.getDocument", R"({"depth":-1,"pierce":true})");
  ASSERT_TRUE(document.find("result")) << text(document);
  EXPECT_NE(text(document).find("EHR record"), std::string::npos) << text(document);
  auto iframe = call("DOM.querySelector", R"({"selector":"iframe","nodeId":)" +
                                              text(*path_of(document, {"result", "root", "nodeId"})) + "}");
  const JsonValue* iframe_id = path_of(iframe, {"result", "nodeId"});
  ASSERT_TRUE(iframe_id) << text(iframe);
  auto tree = call("Page.getFrameTree", "{}");
  const JsonValue* children = path_of(tree, {"result", "frameTree", "childFrames"});
  ASSERT_TRUE(children && children->is_array() && !children->as_array().empty()) << text(tree);
  const std::string framed_frame = text_at(children->as_array().front(), {"frame", "id"});
  auto box = call("DOM.getBoxModel", R"({"nodeId":)" + text(*iframe_id) + "}");
  const JsonValue* quad = path_of(box, {"result", "model", "content"});
  ASSERT_TRUE(quad && quad->is_array() && quad->as_array().size() == 8) << text(box);
  auto middle = [&](std::size_t a, std::size_t b) {
    return std::to_string(
        static_cast<int>((quad->as_array()[a].as_double() + quad->as_array()[b].as_double()) / 2));
  };

  const std::pair<const char*, std::string> narrowed[] = {
      {"DOM.requestChildNodes", R"({"depth":-1,"pierce":true,"nodeId":)" + text(*iframe_id) + "}"},
      {"DOM.describeNode", R"({"depth":-1,"pierce":true,"nodeId":)" + text(*iframe_id) + "}"},
      {"DOMSnapshot.captureSnapshot", R"({"computedStyles":[]})"},
      {"Accessibility.getFullAXTree", "{}"},
      {"Accessibility.queryAXTree",
       R"({"role":"StaticText","nodeId":)" + text(*path_of(document, {"result", "root", "nodeId"})) + "}"},
      {"Accessibility.getPartialAXTree", R"({"fetchRelatives":true,"nodeId":)" + text(*iframe_id) + "}"},
  };
  for (const auto& [method, params] : narrowed) {
    auto reply = call(method, params);
    EXPECT_FALSE(carries_foreign_text(reply)) << method << " " << params << " -> " << text(reply);
  }
  const std::pair<const char*, std::string> refused_calls[] = {
      // A search counts matches in every frame's document.
      {"DOM.performSearch", R"({"query":)" + quoted(kForeignText) + "}"},
      {"DOM.getNodeForLocation", R"({"x":)" + middle(0, 4) + R"(,"y":)" + middle(1, 5) + "}"},
      {"DOM.getFrameOwner", R"({"frameId":)" + quoted(framed_frame) + "}"},
      {"Page.getResourceContent",
       R"({"frameId":)" + quoted(framed_frame) + R"(,"url":)" + quoted(rig.other_origin + "/mail") + "}"},
      {"Page.captureSnapshot", "{}"},
  };
  for (const auto& [method, params] : refused_calls) {
    auto reply = call(method, params);
    EXPECT_TRUE(refused(reply)) << method << " " << params << " -> " << text(reply);
  }

  // Through the frame's window object, which the EHR page's own context holds.
  auto window =
      call("Runtime.evaluate", R"x({"expression":"document.querySelector('iframe').contentWindow"})x");
  const std::string window_object = text_at(window, {"result", "result", "objectId"});
  ASSERT_FALSE(window_object.empty()) << text(window);
  call("Runtime.getProperties", R"({"generatePreview":true,"objectId":)" + quoted(window_object) + "}");
  call("Runtime.callFunctionOn",
       R"({"functionDeclaration":"function(){return this.document.body.innerHTML}","returnByValue":true,)"
       R"("objectId":)" +
           quoted(window_object) + "}");

  // Guessed ids: node ids of this session and backend ids of the renderer.
  for (int id = 1; id <= 400; ++id) {
    const std::string n = std::to_string(id);
    call("DOM.getOuterHTML", R"({"nodeId":)" + n + "}");
    call("DOM.getOuterHTML", R"({"backendNodeId":)" + n + "}");
    call("DOM.describeNode", R"({"depth":-1,"pierce":true,"backendNodeId":)" + n + "}");
    call("DOM.pushNodesByBackendIdsToFrontend", R"({"backendNodeIds":[)" + n + "]}");
    call("Accessibility.getPartialAXTree", R"({"backendNodeId":)" + n + "}");
    call("Accessibility.getChildAXNodes", R"({"id":)" + quoted(n) + "}");
  }
  // What the frame sends over the network, once the client listens to the tab's traffic.
  ASSERT_TRUE(call("Network.enable", "{}").find("result"));
  call("Runtime.evaluate",
       R"({"expression":)" +
           quoted("document.querySelector('iframe').src = " + quoted(rig.other_origin + "/compose")) + "}");
  // The other site's server has the post, and Chromium's events about it came before the answer to a
  // later request.
  const bool posted = eventually(
      [&] {
        for (const auto& r : rig.other.requests()) {
          if (r.method == "POST") return true;
        }
        return false;
      },
      15s);
  EXPECT_TRUE(posted) << "the framed page never posted";
  call("Runtime.evaluate", R"({"expression":"1"})");
  for (const auto& message : seen) EXPECT_FALSE(carries_foreign_text(message)) << text(message);

  // The EHR document itself, by the ids the client was given.
  auto body = call("DOM.querySelector", R"({"selector":"body","nodeId":)" +
                                            text(*path_of(document, {"result", "root", "nodeId"})) + "}");
  const JsonValue* body_id = path_of(body, {"result", "nodeId"});
  ASSERT_TRUE(body_id) << text(body);
  auto html = call("DOM.getOuterHTML", R"({"nodeId":)" + text(*body_id) + "}");
  EXPECT_NE(text_at(html, {"result", "outerHTML"}).find("EHR record"), std::string::npos) << text(html);
  auto snapshot = call("DOMSnapshot.captureSnapshot", R"({"computedStyles":[]})");
  EXPECT_NE(text(snapshot).find("EHR record"), std::string::npos) << text(snapshot);
  auto ax = call("Accessibility.getFullAXTree", "{}");
  EXPECT_NE(text(ax).find("EHR record"), std::string::npos) << text(ax);
  const JsonValue* ax_nodes = path_of(ax, {"result", "nodes"});
  ASSERT_TRUE(ax_nodes && ax_nodes->is_array());
  for (const auto& node : ax_nodes->as_array()) {
    const JsonValue* backend = node.find("backendDOMNodeId");
    if (!backend || text_at(node, {"role", "value"}) != "StaticText") continue;
    // A node found in the accessibility tree is one the page's own script may then use.
    auto resolved = call("DOM.resolveNode", R"({"backendNodeId":)" + text(*backend) + "}");
    EXPECT_FALSE(text_at(resolved, {"result", "object", "objectId"}).empty()) << text(resolved);
    break;
  }
}

// The script every evaluation of the race runs: it tells the server of whichever document it ran in
// (a synchronous request, on that server before the evaluation answers) and answers that origin.
constexpr const char* kWitness =
    "(() => { const x = new XMLHttpRequest(); x.open('POST', '/ran', false); x.send(location.href); "
    "return location.origin; })()";

std::size_t count_requests(const test::TestServer& server, const std::string& method,
                           const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : server.requests()) {
    if (r.method == method && r.target.substr(0, r.target.find('?')) == path) ++n;
  }
  return n;
}

// The tab goes back and forth between an EHR page and another site for 3 s while the client keeps
// evaluating without naming a context: no evaluation may run in the other site's document, and
// evaluations still run in the EHR page. "localhost" is another site than 127.0.0.1, so Chromium
// swaps renderer processes and numbers the other document's contexts from 1 again, as the EHR
// page's were.
void scripts_never_run_in_another_site_during_a_navigation_race(Rig& rig) {
  const std::string away = rig.other.base_url("localhost");
  const auto page = [](const std::string& body) {
    return test::Route{200, {{"Content-Type", "text/html"}}, "<html><body>" + body + "</body></html>"};
  };
  rig.ehr.route("GET", "/race", page("EHR record"));
  rig.ehr.route("POST", "/ran", test::Route{204, {}, ""});
  rig.other.route("POST", "/ran", test::Route{204, {}, ""});
  ASSERT_TRUE(open_tab(rig.app.config() / "chromium", rig.ehr_origin + "/race"));
  const std::string session = rig.session_on("/race");
  ASSERT_FALSE(session.empty());

  rig.ehr.route("GET", "/race",
                page("EHR record<script>setTimeout(() => location.replace(" + quoted(away + "/away") +
                     "), 15)</script>"));
  rig.other.route("GET", "/away",
                  page(std::string(kForeignText) + "<script>setTimeout(() => location.replace(" +
                       quoted(rig.ehr_origin + "/race") + "), 15)</script>"));
  rig.call("Runtime.evaluate", R"x({"expression":"location.replace('/race')"})x", session);

  std::set<std::int64_t> in_flight;
  std::size_t sent = 0, ran_in_ehr = 0, no_context = 0, other_answers = 0;
  std::vector<std::string> ran_elsewhere;
  const auto take = [&](const JsonValue& message) {
    const auto id = chrome::cdp_integer_id(message.find("id"));
    if (!id || !in_flight.erase(*id)) return;
    const JsonValue* value = path_of(message, {"result", "result", "value"});
    if (value && value->is_string()) {
      if (value->as_string() == rig.ehr_origin) {
        ++ran_in_ehr;
      } else {
        ran_elsewhere.push_back(value->as_string());
      }
    } else if (text_at(message, {"error", "message"}) == chrome::kCdpNoContextMessage) {
      ++no_context;
    } else {
      ++other_answers;  // refused while the tab was elsewhere, or the context went on the way
    }
  };
  const std::string params = R"({"returnByValue":true,"expression":)" + quoted(kWitness) + "}";
  for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
    while (in_flight.size() < 8) {
      const std::int64_t id = ++rig.last_id;
      in_flight.insert(id);
      ++sent;
      rig.relay_side->send(R"({"id":)" + std::to_string(id) + R"(,"method":"Runtime.evaluate","params":)" +
                           params + R"(,"sessionId":)" + quoted(session) + "}");
    }
    take(parse_cdp(rig.relay_side->receive(1s)));
  }
  // The tab comes to rest on the EHR page; every evaluation sent is answered.
  rig.ehr.route("GET", "/race", page("EHR record"));
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !in_flight.empty() && std::chrono::steady_clock::now() < until;)
    take(parse_cdp(rig.relay_side->receive(1s)));
  EXPECT_TRUE(in_flight.empty()) << in_flight.size() << " evaluations were never answered";

  EXPECT_GE(count_requests(rig.other, "GET", "/away"), 3u) << "the tab hardly left the EHR page";
  // Each evaluation that ran reached its document's server before it answered.
  EXPECT_EQ(count_requests(rig.other, "POST", "/ran"), 0u)
      << "an evaluation ran in the other site's document";
  EXPECT_TRUE(ran_elsewhere.empty()) << ran_elsewhere.front();
  EXPECT_GT(ran_in_ehr, 0u) << "no evaluation ran in the EHR page during the race (" << sent << " sent, "
                            << no_context << " found no page, " << other_answers << " other answers)";
  // (An answer from the EHR page that came after the tab had left it is refused on its way back.)
  EXPECT_GE(count_requests(rig.ehr, "POST", "/ran"), ran_in_ehr);
  // Once at rest, a script naming no context runs in the EHR page again.
  EXPECT_TRUE(eventually(
      [&] { return rig.evaluate(session, "location.href") == JsonValue(rig.ehr_origin + "/race"); }, 10s));
}

// The user's clipboard (here a copy made in the tab itself) never reaches an EHR field, whichever way
// a paste is spelt; typing still does.
void paste_is_refused_in_every_spelling(Rig& rig) {
  constexpr const char* kCopied = "copied elsewhere";
  rig.ehr.route(
      "GET", "/form",
      test::Route{200,
                  {{"Content-Type", "text/html"}},
                  std::string("<html><body><p id=\"p\">") + kCopied + "</p><input id=\"i\"></body></html>"});
  ASSERT_TRUE(open_tab(rig.app.config() / "chromium", rig.ehr_origin + "/form"));
  const std::string session = rig.session_on("/form");
  ASSERT_FALSE(session.empty());
  ASSERT_EQ(
      rig.evaluate(session,
                   "const r = document.createRange(); r.selectNodeContents(document.getElementById('p')); "
                   "getSelection().removeAllRanges(); getSelection().addRange(r); 1"),
      JsonValue(1));
  const std::string copy = R"("modifiers":2,"key":"c","code":"KeyC","windowsVirtualKeyCode":67)";
  for (const char* type : {"rawKeyDown", "keyUp"}) {
    auto copied =
        rig.call("Input.dispatchKeyEvent", std::string(R"({"type":")") + type + "\"," + copy + "}", session);
    ASSERT_TRUE(copied.find("result")) << text(copied);
  }
  const std::string focus = "const i = document.getElementById('i'); i.value = ''; i.focus(); i.value";
  ASSERT_EQ(rig.evaluate(session, focus), JsonValue(""));

  const std::pair<const char*, const char*> spellings[] = {
      {"Input.dispatchKeyEvent", R"({"type":"rawKeyDown","modifiers":2,"windowsVirtualKeyCode":86})"},
      {"Input.dispatchKeyEvent",
       R"({"type":"rawKeyDown","modifiers":2,"key":"v","code":"KeyV","windowsVirtualKeyCode":86})"},
      {"Input.dispatchKeyEvent",
       R"({"type":"keyDown","modifiers":2,"key":"v","code":"KeyV","windowsVirtualKeyCode":86,"text":"v"})"},
      {"Input.dispatchKeyEvent", R"({"type":"char","modifiers":2,"key":"v","text":"v"})"},
      {"Input.dispatchKeyEvent", R"({"type":"rawKeyDown","modifiers":2,"nativeVirtualKeyCode":86})"},
      {"Input.dispatchKeyEvent",
       R"({"type":"rawKeyDown","modifiers":4,"key":"v","code":"KeyV","windowsVirtualKeyCode":86})"},
      {"Input.dispatchKeyEvent",
       R"({"type":"rawKeyDown","modifiers":10,"key":"V","code":"KeyV","windowsVirtualKeyCode":86})"},
      {"Input.dispatchKeyEvent",
       R"({"type":"rawKeyDown","modifiers":8,"key":"Insert","code":"Insert","windowsVirtualKeyCode":45})"},
      {"Input.dispatchKeyEvent", R"({"type":"rawKeyDown","modifiers":8,"windowsVirtualKeyCode":45})"},
      {"Input.dispatchKeyEvent", R"({"type":"rawKeyDown","commands":["paste"]})"},
      {"Input.dispatchKeyEvent", R"({"type":"rawKeyDown","commands":["pasteAndMatchStyle"]})"},
      {"Input.dispatchMouseEvent",
       R"({"type":"mousePressed","x":10,"y":40,"button":"middle","buttons":4,"clickCount":1})"},
      {"Input.dispatchMouseEvent",
       R"({"type":"mouseReleased","x":10,"y":40,"button":"middle","clickCount":1})"},
  };
  for (const auto& [method, params] : spellings) {
    auto reply = rig.call(method, params, session);
    EXPECT_TRUE(refused(reply)) << method << " " << params << " -> " << text(reply);
  }
  EXPECT_EQ(rig.evaluate(session, "document.getElementById('i').value"), JsonValue(""));

  // Typing, a shifted letter among it.
  for (const char* key : {R"("key":"a","code":"KeyA","windowsVirtualKeyCode":65,"text":"a")",
                          R"("modifiers":8,"key":"V","code":"KeyV","windowsVirtualKeyCode":86,"text":"V")"}) {
    auto typed =
        rig.call("Input.dispatchKeyEvent", std::string(R"({"type":"keyDown",)") + key + "}", session);
    EXPECT_TRUE(typed.find("result")) << text(typed);
  }
  EXPECT_EQ(rig.evaluate(session, "document.getElementById('i').value"), JsonValue("aV"));
}

void what_a_scoped_tab_needs_still_works(Rig& rig) {
  const std::string session = rig.session_on("/chart");
  ASSERT_FALSE(session.empty());
  ASSERT_EQ(rig.evaluate(session, "document.cookie = 'visit=1'; document.cookie"), JsonValue("visit=1"));

  struct Allowed {
    const char* method;
    const char* params;
    bool on_session;
  };
  const Allowed allowed[] = {
      {"Browser.getVersion", "{}", false},
      {"Target.getTargetInfo", "{}", true},
      {"Runtime.enable", "{}", true},
      {"Page.enable", "{}", true},
      {"Page.getFrameTree", "{}", true},
      {"Page.setLifecycleEventsEnabled", R"({"enabled":true})", true},
      {"Page.getLayoutMetrics", "{}", true},
      {"DOM.enable", "{}", true},
      {"DOM.getDocument", R"({"depth":1})", true},
      {"DOM.querySelector", R"({"nodeId":1,"selector":"body"})", true},
      {"Accessibility.getFullAXTree", R"({"depth":2})", true},
      {"Input.insertText", R"({"text":""})", true},
      {"Network.enable", "{}", true},
      {"Network.getCookies", R"({"urls":["$EHR/chart"]})", true},
      {"Storage.clearDataForOrigin", R"({"origin":"$EHR","storageTypes":"local_storage"})", true},
      {"Log.enable", "{}", true},
      {"Target.setAutoAttach", R"({"autoAttach":true,"waitForDebuggerOnStart":false,"flatten":true})", true},
      {"Target.setAutoAttach", R"({"autoAttach":false,"waitForDebuggerOnStart":false})", true},
      {"Runtime.runIfWaitingForDebugger", "{}", true},
  };
  for (const auto& a : allowed) {
    const std::string params = fill(a.params, {{"$EHR", rig.ehr_origin}});
    auto reply = rig.call(a.method, params, a.on_session ? session : "");
    EXPECT_TRUE(reply.find("result")) << a.method << " " << params << " -> " << text(reply);
  }

  // Cookies of the tab, also when the client names no URL: the tab's own, never its frames' sites.
  for (const char* params : {"{}", R"({"urls":[]})"}) {
    auto cookies = rig.call("Network.getCookies", params, session);
    const JsonValue* result = cookies.find("result");
    const JsonValue* list = result ? result->find("cookies") : nullptr;
    ASSERT_TRUE(list && list->is_array()) << params << " -> " << text(cookies);
    bool visit = false;
    for (const auto& c : list->as_array()) visit = visit || c.find("name")->as_string() == "visit";
    EXPECT_TRUE(visit) << text(cookies);
  }
}

// One browser start serves every part: Chromium is slow to start on a loaded machine.
TEST(TabScope, SessionOnAnEhrTabReachesOnlyThatTab) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "chromium is not installed (" << kChromium << ")";
  Rig rig;
  ASSERT_TRUE(rig.failure.empty()) << rig.failure;
  const std::pair<const char*, void (*)(Rig&)> parts[] = {
      {"browser-wide and other-site methods are refused", browser_wide_and_other_site_methods_are_refused},
      {"a nested message never reaches a tab", nested_message_never_reaches_a_tab},
      {"sessions are flat even when the client does not say so",
       sessions_are_flat_even_when_the_client_does_not_say_so},
      {"what a scoped tab needs still works", what_a_scoped_tab_needs_still_works},
      {"frames of another origin are out of reach", frames_of_another_origin_are_out_of_reach},
      {"documents of another origin are out of reach", documents_of_another_origin_are_out_of_reach},
      {"paste is refused in every spelling", paste_is_refused_in_every_spelling},
      {"scripts never run in another site during a navigation race",
       scripts_never_run_in_another_site_during_a_navigation_race},
      {"a tab that navigates away loses access without target events asked",
       tab_that_navigates_away_loses_access_without_target_events_asked},
  };
  for (const auto& [name, part] : parts) {
    SCOPED_TRACE(name);
    part(rig);
  }
}

}  // namespace
}  // namespace quorval::testing
