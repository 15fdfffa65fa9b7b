// The command policy of the DevTools broker, on its own: which requests go to Chrome, how they are
// rewritten, and which of Chrome's messages reach the client.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "chrome/devtools_policy.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "support/json_values.h"

namespace quorval::chrome {
namespace {

constexpr const char* kEhr = "https://ehr.example";
constexpr const char* kLab = "https://lab.example:8443";

using quorval::testing::json;

std::string text(const JsonValue& v) {
  return core::write_json(v).value_or("?");
}

struct Policy {
  explicit Policy(bool allow_navigation = false)
      : channel(core::channel<JsonValue>(8)), policy(kEhr, {kLab}, allow_navigation, channel.first, 7) {}
  std::pair<core::Sender<JsonValue>, core::Receiver<JsonValue>> channel;
  ClientPolicy policy;

  // A tab in scope with an attached session, as Chrome announces it, and (unless told otherwise)
  // its top frame's main world "main-<session>" (context 100) on the URL's origin.
  void attach(const std::string& target, const std::string& session, const std::string& url,
              bool main_world = true) {
    auto event = json(R"({"method":"Target.attachedToTarget","params":{"sessionId":")" + session +
                      R"(","targetInfo":{"targetId":")" + target + R"(","url":")" + url + R"("}}})");
    filter_cdp_message(policy, event);
    if (!main_world) return;
    const std::string origin = url.substr(0, url.find('/', url.find("//") + 2));
    auto context = json(R"({"method":"Runtime.executionContextCreated","sessionId":")" + session +
                        R"(","params":{"context":{"id":100,"origin":")" + origin + R"(","uniqueId":"main-)" +
                        session + R"(","auxData":{"isDefault":true,"frameId":")" + target + R"("}}}})");
    filter_cdp_message(policy, context);
  }
};

struct RequestCase {
  const char* name;
  bool allow_navigation;
  const char* request;
  bool allowed;
};

// Sessions: "in" is a tab on the EHR origin, "out" a tab elsewhere; tab ids T-in and T-out.
const RequestCase kRequests[] = {
    {"EvaluateOnTabInScope", false, R"({"id":1,"method":"Runtime.evaluate","sessionId":"in"})", true},
    {"EvaluateOnTabOutOfScope", false, R"({"id":1,"method":"Runtime.evaluate","sessionId":"out"})", false},
    {"EvaluateOnUnknownSession", false, R"({"id":1,"method":"Runtime.evaluate","sessionId":"nobody"})",
     false},
    {"EvaluateWithoutSession", false, R"({"id":1,"method":"Runtime.evaluate"})", false},
    {"EvaluateWithNullSession", false, R"({"id":1,"method":"Runtime.evaluate","sessionId":null})", false},
    {"TargetDomainWithoutSession", false, R"({"id":1,"method":"Target.getTargets"})", true},
    {"BrowserVersionWithoutSession", false, R"({"id":1,"method":"Browser.getVersion"})", true},
    {"WindowForTargetWithoutSession", false, R"({"id":1,"method":"Browser.getWindowForTarget"})", true},
    {"OtherBrowserMethodWithoutSession", false, R"({"id":1,"method":"Browser.getWindowBounds"})", false},
    {"NoMethod", false, R"({"id":1})", false},
    {"NotAnObject", false, R"([1,2])", false},
    {"BrowserClose", true, R"({"id":1,"method":"Browser.close"})", false},
    {"BringToFrontInScope", true, R"({"id":1,"method":"Page.bringToFront","sessionId":"in"})", false},
    {"CloseTarget", true, R"({"id":1,"method":"Target.closeTarget","params":{"targetId":"T-in"}})", false},
    {"ActivateTarget", true, R"({"id":1,"method":"Target.activateTarget","params":{"targetId":"T-in"}})",
     false},
    {"CreateBrowserContext", true, R"({"id":1,"method":"Target.createBrowserContext"})", false},
    {"DisposeBrowserContext", true, R"({"id":1,"method":"Target.disposeBrowserContext"})", false},
    {"HistoryEntry", true, R"({"id":1,"method":"Page.navigateToHistoryEntry","sessionId":"in"})", false},
    {"ReloadWithoutNavigation", false, R"({"id":1,"method":"Page.reload","sessionId":"in"})", false},
    {"ReloadWithNavigation", true, R"({"id":1,"method":"Page.reload","sessionId":"in"})", true},
    {"NavigateInScopeWithoutFlag", false,
     R"({"id":1,"method":"Page.navigate","sessionId":"in","params":{"url":"https://ehr.example/p"}})", false},
    {"NavigateInScopeWithFlag", true,
     R"({"id":1,"method":"Page.navigate","sessionId":"in","params":{"url":"https://ehr.example/p"}})", true},
    {"NavigateToAllowedOrigin", true,
     R"({"id":1,"method":"Page.navigate","sessionId":"in","params":{"url":"https://lab.example:8443/x"}})",
     true},
    {"NavigateOutOfScope", true,
     R"({"id":1,"method":"Page.navigate","sessionId":"in","params":{"url":"https://evil.example/"}})", false},
    {"NavigateWithUserName", true,
     R"({"id":1,"method":"Page.navigate","sessionId":"in","params":{"url":"https://u@ehr.example/"}})",
     false},
    {"NavigateOutOfScopeTab", true,
     R"({"id":1,"method":"Page.navigate","sessionId":"out","params":{"url":"https://ehr.example/"}})", false},
    {"NavigateWithoutUrl", true, R"({"id":1,"method":"Page.navigate","sessionId":"in","params":{}})", false},
    {"CreateTargetWithoutFlag", false,
     R"({"id":1,"method":"Target.createTarget","params":{"url":"https://ehr.example/"}})", false},
    {"CreateTargetInScope", true,
     R"({"id":1,"method":"Target.createTarget","params":{"url":"https://ehr.example/"}})", true},
    {"CreateTargetInOtherContext", true,
     R"({"id":1,"method":"Target.createTarget","params":{"url":"https://ehr.example/","browserContextId":"C"}})",
     false},
    {"CreateTargetWithNullContext", true,
     R"({"id":1,"method":"Target.createTarget","params":{"url":"https://ehr.example/","browserContextId":null}})",
     true},
    {"CreateTargetOutOfScope", true,
     R"({"id":1,"method":"Target.createTarget","params":{"url":"about:blank"}})", false},
    {"AttachToTargetInScope", false,
     R"({"id":1,"method":"Target.attachToTarget","params":{"targetId":"T-in"}})", true},
    {"AttachToTargetOutOfScope", false,
     R"({"id":1,"method":"Target.attachToTarget","params":{"targetId":"T-out"}})", false},
    {"TargetIdOnSessionMustBeInScope", false,
     R"({"id":1,"method":"DOM.enable","sessionId":"in","params":{"targetId":"T-out"}})", false},
    {"BrowserTargetWithoutFlag", false, R"({"id":1,"method":"Target.attachToBrowserTarget"})", false},
    {"BrowserTargetWithFlag", true, R"({"id":1,"method":"Target.attachToBrowserTarget"})", true},
    // What reaches another site, the whole browser, the file system or a nested session.
    {"AllCookies", true, R"({"id":1,"method":"Network.getAllCookies","sessionId":"in"})", false},
    {"CookiesOfAnotherSite", true,
     R"({"id":1,"method":"Network.getCookies","sessionId":"in","params":{"urls":["https://mail.example/"]}})",
     false},
    {"CookiesPartlyElsewhere", true,
     R"({"id":1,"method":"Network.getCookies","sessionId":"in","params":{"urls":["https://ehr.example/","https://mail.example/"]}})",
     false},
    {"CookiesNotAList", true,
     R"({"id":1,"method":"Network.getCookies","sessionId":"in","params":{"urls":"https://ehr.example/"}})",
     false},
    {"CookiesInScope", false,
     R"({"id":1,"method":"Network.getCookies","sessionId":"in","params":{"urls":["https://ehr.example/a","https://lab.example:8443/"]}})",
     true},
    {"CookiesWithoutSession", false,
     R"({"id":1,"method":"Network.getCookies","params":{"urls":["https://ehr.example/"]}})", false},
    {"ClearBrowserCookies", true, R"({"id":1,"method":"Network.clearBrowserCookies","sessionId":"in"})",
     false},
    {"SetCookie", true,
     R"({"id":1,"method":"Network.setCookie","sessionId":"in","params":{"name":"a","value":"b","url":"https://ehr.example/"}})",
     false},
    {"StorageCookies", true, R"({"id":1,"method":"Storage.getCookies","sessionId":"in"})", false},
    {"ClearAnotherOrigin", true,
     R"({"id":1,"method":"Storage.clearDataForOrigin","sessionId":"in","params":{"origin":"https://mail.example","storageTypes":"all"}})",
     false},
    {"ClearWithoutOrigin", true,
     R"({"id":1,"method":"Storage.clearDataForOrigin","sessionId":"in","params":{"storageTypes":"all"}})",
     false},
    {"ClearOwnOrigin", false,
     R"({"id":1,"method":"Storage.clearDataForOrigin","sessionId":"in","params":{"origin":"https://ehr.example","storageTypes":"local_storage"}})",
     true},
    {"PageDownloads", true,
     R"({"id":1,"method":"Page.setDownloadBehavior","sessionId":"in","params":{"behavior":"allow","downloadPath":"/tmp"}})",
     false},
    {"BrowserDownloadsOnTab", true,
     R"({"id":1,"method":"Browser.setDownloadBehavior","sessionId":"in","params":{"behavior":"allow"}})",
     false},
    {"BrowserDownloads", true,
     R"({"id":1,"method":"Browser.setDownloadBehavior","params":{"behavior":"allow"}})", false},
    {"ExposeProtocol", true,
     R"({"id":1,"method":"Target.exposeDevToolsProtocol","params":{"targetId":"T-in"}})", false},
    {"ExposeProtocolOnTab", true,
     R"({"id":1,"method":"Target.exposeDevToolsProtocol","sessionId":"in","params":{"targetId":"T-in"}})",
     false},
    {"NestedAutoAttach", true,
     R"({"id":1,"method":"Target.setAutoAttach","params":{"autoAttach":true,"flatten":false}})", false},
    {"NestedAutoAttachOnTab", true,
     R"({"id":1,"method":"Target.setAutoAttach","sessionId":"in","params":{"autoAttach":true,"flatten":false}})",
     false},
    {"FlatAutoAttachOnTab", false,
     R"({"id":1,"method":"Target.setAutoAttach","sessionId":"in","params":{"autoAttach":true,"flatten":true}})",
     true},
    {"NestedAttach", true,
     R"({"id":1,"method":"Target.attachToTarget","params":{"targetId":"T-in","flatten":false}})", false},
    {"NestedMessage", true,
     R"({"id":1,"method":"Target.sendMessageToTarget","params":{"sessionId":"in","message":"{}"}})", false},
    {"NestedMessageOnTab", true,
     R"({"id":1,"method":"Target.sendMessageToTarget","sessionId":"in","params":{"sessionId":"x","message":"{}"}})",
     false},
    {"RemoteLocations", true, R"({"id":1,"method":"Target.setRemoteLocations","params":{"locations":[]}})",
     false},
    {"AutoAttachRelated", true,
     R"({"id":1,"method":"Target.autoAttachRelated","params":{"targetId":"T-in","waitForDebuggerOnStart":false}})",
     false},
    {"FileInput", true,
     R"({"id":1,"method":"DOM.setFileInputFiles","sessionId":"in","params":{"files":["/etc/passwd"],"nodeId":3}})",
     false},
    {"FileInfo", true, R"({"id":1,"method":"DOM.getFileInfo","sessionId":"in","params":{"objectId":"o"}})",
     false},
    {"ScriptOnEveryNewDocument", true,
     R"({"id":1,"method":"Page.addScriptToEvaluateOnNewDocument","sessionId":"in","params":{"source":"1"}})",
     false},
    {"InterceptRequests", true, R"({"id":1,"method":"Fetch.enable","sessionId":"in"})", false},
    {"PasteCommand", true,
     R"({"id":1,"method":"Input.dispatchKeyEvent","sessionId":"in","params":{"type":"keyDown","commands":["Paste"]}})",
     false},
    {"KeyEvent", false,
     R"({"id":1,"method":"Input.dispatchKeyEvent","sessionId":"in","params":{"type":"keyDown","commands":["selectAll"]}})",
     true},
    // A world with universal access reads any site with the user's cookies from an in-scope tab.
    {"UniversalAccessWorld", true,
     R"({"id":1,"method":"Page.createIsolatedWorld","sessionId":"in","params":{"frameId":"F","grantUniveralAccess":true}})",
     false},
    {"UniversalAccessWorldNotBoolean", true,
     R"({"id":1,"method":"Page.createIsolatedWorld","sessionId":"in","params":{"frameId":"F","grantUniveralAccess":1}})",
     false},
    {"IsolatedWorld", false,
     R"({"id":1,"method":"Page.createIsolatedWorld","sessionId":"in","params":{"frameId":"T-in","worldName":"w","grantUniveralAccess":false}})",
     true},
    {"IsolatedWorldOutOfScope", true,
     R"({"id":1,"method":"Page.createIsolatedWorld","sessionId":"out","params":{"frameId":"F"}})", false},
    {"SessionNotText", true, R"({"id":1,"method":"Runtime.evaluate","sessionId":5})", false},
    {"TargetIdNotText", true, R"({"id":1,"method":"Target.attachToTarget","params":{"targetId":5}})", false},
    {"UnknownTabMethod", true, R"({"id":1,"method":"Emulation.setGeolocationOverride","sessionId":"in"})",
     false},
    {"TabNeedsStillPass", false,
     R"({"id":1,"method":"DOM.getDocument","sessionId":"in","params":{"depth":1}})", true},
    // Node ids the session was never given in a document in scope.
    {"UnseenNode", false,
     R"({"id":1,"method":"DOM.querySelector","sessionId":"in","params":{"nodeId":1,"selector":"a"}})", false},
    {"UnseenBackendNode", false,
     R"({"id":1,"method":"DOM.getOuterHTML","sessionId":"in","params":{"backendNodeId":4}})", false},
    {"SearchOfEveryFrame", false,
     R"({"id":1,"method":"DOM.performSearch","sessionId":"in","params":{"query":"x"}})", false},
};

class RequestPolicy : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestPolicy, DecidesAsTheTableSays) {
  const auto& c = GetParam();
  Policy p(c.allow_navigation);
  p.attach("T-in", "in", "https://ehr.example/chart");
  p.attach("T-out", "out", "https://mail.example/");
  auto request = json(c.request);
  EXPECT_EQ(check_cdp_request(p.policy, request), c.allowed) << c.request;
}

INSTANTIATE_TEST_SUITE_P(Table, RequestPolicy, ::testing::ValuesIn(kRequests),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(RequestRewrites, SetAutoAttachNeverWaitsForTheDebugger) {
  for (const char* request : {R"({"id":1,"method":"Target.setAutoAttach","params":{"autoAttach":true,)"
                              R"("waitForDebuggerOnStart":true}})",
                              R"({"id":1,"method":"Target.setAutoAttach"})"}) {
    Policy p;
    auto r = json(request);
    ASSERT_TRUE(check_cdp_request(p.policy, r));
    ASSERT_NE(r.find("params"), nullptr);
    const JsonValue* wait = r.find("params")->find("waitForDebuggerOnStart");
    ASSERT_NE(wait, nullptr) << text(r);
    EXPECT_EQ(*wait, JsonValue(false));
  }
}

TEST(RequestRewrites, SessionsAreAlwaysFlat) {
  for (const char* request : {R"({"id":1,"method":"Target.attachToTarget","params":{"targetId":"T-in"}})",
                              R"({"id":1,"method":"Target.setAutoAttach","params":{"autoAttach":true}})",
                              R"({"id":1,"method":"Target.setAutoAttach","sessionId":"in"})"}) {
    Policy p;
    p.attach("T-in", "in", "https://ehr.example/chart");
    auto r = json(request);
    ASSERT_TRUE(check_cdp_request(p.policy, r)) << request;
    EXPECT_EQ(*r.find("params")->find("flatten"), JsonValue(true)) << text(r);
  }
}

TEST(RequestRewrites, CookiesWithoutUrlsAreTheTabsOwn) {
  for (const char* params :
       {"", R"(,"params":{})", R"(,"params":{"urls":[]})", R"(,"params":{"urls":null})"}) {
    Policy p;
    p.attach("T-in", "in", "https://ehr.example/chart?p=1");
    auto r = json(std::string(R"({"id":1,"method":"Network.getCookies","sessionId":"in")") + params + "}");
    ASSERT_TRUE(check_cdp_request(p.policy, r)) << params;
    EXPECT_EQ(text(*r.find("params")), R"({"urls":["https://ehr.example/chart?p=1"]})") << params;
  }
}

TEST(RequestRewrites, CreateTargetOpensInTheBackground) {
  Policy p(true);
  auto r = json(
      R"({"id":1,"method":"Target.createTarget","params":{"url":"https://ehr.example/","background":false}})");
  ASSERT_TRUE(check_cdp_request(p.policy, r));
  EXPECT_EQ(
      text(r),
      R"({"id":1,"method":"Target.createTarget","params":{"background":true,"url":"https://ehr.example/"}})");
}

TEST(RequestRewrites, BrowserSessionIsLimitedToTargetBookkeeping) {
  Policy p(true);
  auto attach = json(R"({"id":5,"method":"Target.attachToBrowserTarget"})");
  ASSERT_TRUE(check_cdp_request(p.policy, attach));
  auto reply = json(R"({"id":5,"result":{"sessionId":"B"}})");
  EXPECT_TRUE(filter_cdp_message(p.policy, reply));

  auto list = json(R"({"id":6,"method":"Target.getTargets","sessionId":"B"})");
  EXPECT_TRUE(check_cdp_request(p.policy, list));
  auto evaluate = json(R"({"id":7,"method":"Runtime.evaluate","sessionId":"B"})");
  EXPECT_FALSE(check_cdp_request(p.policy, evaluate));
  auto close = json(R"({"id":8,"method":"Browser.close","sessionId":"B"})");
  EXPECT_FALSE(check_cdp_request(p.policy, close));
  auto open_in = json(
      R"({"id":9,"method":"Target.createTarget","sessionId":"B","params":{"url":"https://ehr.example/"}})");
  EXPECT_TRUE(check_cdp_request(p.policy, open_in));
  auto open_out = json(
      R"({"id":10,"method":"Target.createTarget","sessionId":"B","params":{"url":"https://x.example/"}})");
  EXPECT_FALSE(check_cdp_request(p.policy, open_out));
  // Chrome's messages on the browser session reach the client.
  auto event = json(R"({"method":"Target.detachedFromTarget","sessionId":"B","params":{}})");
  EXPECT_TRUE(filter_cdp_message(p.policy, event));
}

// Chrome's announcement of an execution context on the tab session "in".
JsonValue context_created(int id, const std::string& origin, const std::string& frame,
                          bool is_default = true) {
  return json(R"({"method":"Runtime.executionContextCreated","sessionId":"in","params":{"context":{"id":)" +
              std::to_string(id) + R"(,"origin":")" + origin + R"(","uniqueId":"u)" + std::to_string(id) +
              R"(","auxData":{"isDefault":)" + (is_default ? "true" : "false") + R"(,"frameId":")" + frame +
              R"("}}}})");
}

// A tab on the EHR origin with its main world (context 1, frame T-in), a frame of the lab (an allowed
// origin: context 3, frame F-lab) and a frame of another site (context 2, frame F-mail).
struct FramedPolicy : Policy {
  FramedPolicy() {
    attach("T-in", "in", "https://ehr.example/chart", false);
    for (auto event : {context_created(1, kEhr, "T-in"), context_created(2, "https://mail.example", "F-mail"),
                       context_created(3, kLab, "F-lab")})
      filter_cdp_message(policy, event);
  }
  bool allows(const std::string& method, const std::string& params) {
    auto r = json(R"({"id":)" + std::to_string(++last_id) + R"(,"method":")" + method +
                  R"(","sessionId":"in","params":)" + params + "}");
    return check_cdp_request(policy, r);
  }
  // Chrome's answer to a request just allowed.
  JsonValue answer(const std::string& result) {
    auto reply =
        json(R"({"id":)" + std::to_string(last_id) + R"(,"sessionId":"in","result":)" + result + "}");
    filter_cdp_message(policy, reply);
    return reply;
  }
  int last_id = 0;
};

TEST(ContextScope, OnlyContextsAndFramesOfOriginsInScopeAreReachable) {
  const struct {
    const char* method;
    const char* params;
    bool allowed;
  } cases[] = {
      {"Runtime.evaluate", R"({"expression":"1"})", true},
      {"Runtime.evaluate", R"({"expression":"1","contextId":1})", true},
      {"Runtime.evaluate", R"({"expression":"1","contextId":3})", true},
      {"Runtime.evaluate", R"({"expression":"1","contextId":2})", false},
      {"Runtime.evaluate", R"({"expression":"1","contextId":99})", false},  // never announced
      {"Runtime.evaluate", R"({"expression":"1","contextId":"1"})", false},
      {"Runtime.evaluate", R"({"expression":"1","uniqueContextId":"u1"})", true},
      {"Runtime.evaluate", R"({"expression":"1","uniqueContextId":"u2"})", false},
      {"Runtime.evaluate", R"({"expression":"1","includeCommandLineAPI":true})", false},
      {"Runtime.evaluate", R"({"expression":"1","includeCommandLineAPI":false})", true},
      {"Runtime.compileScript",
       R"({"expression":"1","sourceURL":"","persistScript":true,"executionContextId":2})", false},
      {"Runtime.runScript", R"({"scriptId":"1","executionContextId":2})", false},
      {"Runtime.globalLexicalScopeNames", R"({"executionContextId":2})", false},
      {"Runtime.callFunctionOn", R"({"functionDeclaration":"f","executionContextId":1})", true},
      {"Runtime.callFunctionOn", R"({"functionDeclaration":"f","executionContextId":2})", false},
      {"Runtime.callFunctionOn", R"({"functionDeclaration":"f","objectId":"-7.1.4"})", true},
      {"Runtime.callFunctionOn", R"({"functionDeclaration":"f","objectId":"-7.2.4"})", false},
      {"Runtime.callFunctionOn", R"({"functionDeclaration":"f","objectId":"garbage"})", false},
      {"Runtime.callFunctionOn",
       R"({"functionDeclaration":"f","objectId":"7.1.4","arguments":[{"objectId":"7.2.5"}]})", false},
      {"Runtime.callFunctionOn",
       R"({"functionDeclaration":"f","objectId":"7.1.4","arguments":[{"value":2}]})", true},
      {"Runtime.getProperties", R"({"objectId":"7.2.4"})", false},
      {"Runtime.awaitPromise", R"({"promiseObjectId":"7.2.4"})", false},
      {"DOM.resolveNode", R"({"backendNodeId":5,"executionContextId":2})", false},
      {"DOM.resolveNode", R"({"backendNodeId":5})", true},
      {"Page.createIsolatedWorld", R"({"frameId":"T-in"})", true},
      {"Page.createIsolatedWorld", R"({"frameId":"F-lab"})", true},
      {"Page.createIsolatedWorld", R"({"frameId":"F-mail"})", false},
      {"Page.createIsolatedWorld", R"({"frameId":"F-unknown"})", false},
      {"Page.createIsolatedWorld", "{}", false},
      {"Accessibility.getFullAXTree", R"({"frameId":"F-mail"})", false},
      {"Accessibility.getRootAXNode", R"({"frameId":"F-lab"})", true},
      {"Accessibility.getFullAXTree", "{}", true},
  };
  FramedPolicy p;
  ASSERT_TRUE(p.allows("DOM.getDocument", "{}"));
  p.answer(
      R"({"root":{"nodeId":1,"backendNodeId":5,"nodeType":9,"documentURL":"https://ehr.example/chart"}})");
  for (const auto& c : cases)
    EXPECT_EQ(p.allows(c.method, c.params), c.allowed) << c.method << " " << c.params;
}

// The EHR document (nodes 1-4) frames the lab (an allowed origin: nodes 5-6), another site (nodes
// 7-8) and a blank frame made by the EHR page (F-blank, nodes 9-10).
constexpr const char* kFramedDocument =
    R"({"root":{"nodeId":1,"backendNodeId":101,"nodeType":9,"documentURL":"https://ehr.example/chart",)"
    R"("children":[{"nodeId":2,"backendNodeId":102,"nodeType":1,"nodeName":"BODY","children":[)"
    R"({"nodeId":3,"backendNodeId":103,"nodeType":1,"nodeName":"IFRAME","frameId":"F-lab","contentDocument":)"
    R"({"nodeId":5,"backendNodeId":105,"nodeType":9,"documentURL":"https://lab.example:8443/r","children":)"
    R"([{"nodeId":6,"backendNodeId":106,"nodeType":3,"nodeValue":"lab result"}]}},)"
    R"({"nodeId":4,"backendNodeId":104,"nodeType":1,"nodeName":"IFRAME","frameId":"F-mail","contentDocument":)"
    R"({"nodeId":7,"backendNodeId":107,"nodeType":9,"documentURL":"https://mail.example/inbox","children":)"
    R"([{"nodeId":8,"backendNodeId":108,"nodeType":3,"nodeValue":"a letter"}]},"surprise":{"nodeValue":"x"}},)"
    R"({"nodeId":11,"backendNodeId":111,"nodeType":1,"nodeName":"IFRAME","frameId":"F-blank","contentDocument":)"
    R"({"nodeId":9,"backendNodeId":109,"nodeType":9,"documentURL":"about:blank","children":)"
    R"([{"nodeId":10,"backendNodeId":110,"nodeType":3,"nodeValue":"draft"}]}}]}]}})";

TEST(DocumentScope, OnlyNodesOfDocumentsInScopeReachTheClientOrCanBeNamed) {
  FramedPolicy p;
  ASSERT_TRUE(p.allows("DOM.getDocument", R"({"depth":-1,"pierce":true})"));
  auto reply = p.answer(kFramedDocument);
  const std::string shown = text(reply);
  EXPECT_NE(shown.find("lab result"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("a letter"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("surprise"), std::string::npos) << "a member the policy does not know: " << shown;
  // The blank frame's main world was never announced in scope: its document is not attributed.
  EXPECT_EQ(shown.find("draft"), std::string::npos) << shown;

  for (const auto& [params, allowed] : std::initializer_list<std::pair<const char*, bool>>{
           {R"({"nodeId":2})", true},
           {R"({"nodeId":6})", true},
           {R"({"backendNodeId":106})", true},
           {R"({"nodeId":7})", false},
           {R"({"nodeId":8})", false},
           {R"({"backendNodeId":108})", false},
           {R"({"nodeId":10})", false},
           {R"({"nodeId":0})", false},
       })
    EXPECT_EQ(p.allows("DOM.getOuterHTML", params), allowed) << params;
  EXPECT_TRUE(p.allows("DOM.pushNodesByBackendIdsToFrontend", R"({"backendNodeIds":[102,106]})"));
  EXPECT_FALSE(p.allows("DOM.pushNodesByBackendIdsToFrontend", R"({"backendNodeIds":[102,108]})"));

  // Events: children pushed under a node in scope pass (a document among them by its own origin);
  // anything about a node never given in scope is dropped.
  const std::pair<const char*, bool> events[] = {
      {R"({"sessionId":"in","method":"DOM.setChildNodes","params":{"parentId":2,"nodes":[{"nodeId":20,"nodeType":1}]}})",
       true},
      {R"({"sessionId":"in","method":"DOM.setChildNodes","params":{"parentId":8,"nodes":[{"nodeId":21,"nodeType":3}]}})",
       false},
      {R"({"sessionId":"in","method":"DOM.characterDataModified","params":{"nodeId":8,"characterData":"a letter"}})",
       false},
      {R"({"sessionId":"in","method":"DOM.attributeModified","params":{"nodeId":20,"name":"a","value":"b"}})",
       true},
      {R"({"sessionId":"in","method":"DOM.childNodeInserted","params":{"parentNodeId":7,"previousNodeId":0,"node":{"nodeId":22}}})",
       false},
      {R"({"sessionId":"in","method":"DOM.childNodeInserted","params":{"parentNodeId":2,"previousNodeId":0,"node":{"nodeId":23}}})",
       true},
      {R"({"sessionId":"in","method":"DOM.somethingNew","params":{"nodeId":2}})", false},
  };
  for (const auto& [event, passes] : events) {
    auto message = json(event);
    EXPECT_EQ(filter_cdp_message(p.policy, message), passes) << event;
  }
  auto pushed_document = json(
      R"({"method":"DOM.setChildNodes","sessionId":"in","params":{"parentId":4,"nodes":[)"
      R"({"nodeId":30,"nodeType":9,"documentURL":"https://mail.example/inbox","children":[{"nodeId":31}]}]}})");
  ASSERT_TRUE(filter_cdp_message(p.policy, pushed_document));
  EXPECT_EQ(text(*pushed_document.find("params")->find("nodes")), "[]");
  EXPECT_FALSE(p.allows("DOM.getOuterHTML", R"({"nodeId":31})"));

  // Chrome forgets its node ids with a new document.
  auto updated = json(R"({"method":"DOM.documentUpdated","sessionId":"in","params":{}})");
  EXPECT_TRUE(filter_cdp_message(p.policy, updated));
  EXPECT_FALSE(p.allows("DOM.getOuterHTML", R"({"nodeId":2})"));
}

TEST(DocumentScope, ANodeUnderAPointOfAnotherSiteIsRefused) {
  FramedPolicy p;
  ASSERT_TRUE(p.allows("DOM.getNodeForLocation", R"({"x":1,"y":1})"));
  auto mail = p.answer(R"({"backendNodeId":108,"frameId":"F-mail","nodeId":8})");
  EXPECT_EQ(text(mail),
            R"({"error":{"code":-32000,"message":"This Chrome connection is limited to the existing EHR )"
            R"(tabs."},"id":1,"sessionId":"in"})");
  ASSERT_TRUE(p.allows("DOM.getNodeForLocation", R"({"x":1,"y":1})"));
  auto own = p.answer(R"({"backendNodeId":102,"frameId":"T-in","nodeId":2})");
  EXPECT_TRUE(own.find("result")) << text(own);
  EXPECT_TRUE(p.allows("DOM.getBoxModel", R"({"backendNodeId":102})"));
}

TEST(DocumentScope, SnapshotShowsDocumentsOfAnotherSiteEmpty) {
  FramedPolicy p;
  ASSERT_TRUE(p.allows("DOMSnapshot.captureSnapshot", R"({"computedStyles":[]})"));
  // Strings: 0 the EHR URL, 1 the frame T-in, 2 "#text" (both documents), 3 the mail URL, 4 F-mail,
  // 5 the letter, 6 the EHR's text, 7 the letter's input value.
  auto reply = p.answer(
      R"({"strings":["https://ehr.example/chart","T-in","#text","https://mail.example/inbox","F-mail",)"
      R"("a letter","EHR record","secret"],"documents":[)"
      R"({"documentURL":0,"frameId":1,"nodes":{"nodeName":[2],"nodeValue":[6],"backendNodeId":[102],)"
      R"("contentDocumentIndex":{"index":[0],"value":[1]}},"layout":{"text":[6]}},)"
      R"({"documentURL":3,"frameId":4,"nodes":{"nodeName":[2],"nodeValue":[5],"backendNodeId":[108],)"
      R"("inputValue":{"index":[0],"value":[7]}},"layout":{"text":[5]}}]})");
  const JsonValue* result = reply.find("result");
  ASSERT_TRUE(result) << text(reply);
  EXPECT_EQ(text(*result->find("strings")),
            R"(["https://ehr.example/chart","T-in","#text","","","","EHR record","",""])");
  const JsonValue& other = result->find("documents")->as_array()[1];
  EXPECT_EQ(text(*other.find("nodes")->find("backendNodeId")), "[]");
  EXPECT_EQ(*other.find("documentURL"), JsonValue(8));
  EXPECT_TRUE(p.allows("DOM.resolveNode", R"({"backendNodeId":102})"));
  EXPECT_FALSE(p.allows("DOM.resolveNode", R"({"backendNodeId":108})"));
}

TEST(DocumentScope, AccessibilityNodesOfAnotherSiteAreDropped) {
  FramedPolicy p;
  ASSERT_TRUE(p.allows("Accessibility.queryAXTree", R"({"role":"StaticText"})"));
  // A tree rooted in the tab's frame, and matches that hang from nothing in the answer.
  auto reply =
      p.answer(R"({"nodes":[{"nodeId":"1","frameId":"T-in","backendDOMNodeId":101},)"
               R"({"nodeId":"2","parentId":"1","backendDOMNodeId":120,"name":{"value":"EHR record"}},)"
               R"({"nodeId":"3","parentId":"2","name":{"value":"EHR inline"}},)"
               R"({"nodeId":"4","frameId":"F-mail","backendDOMNodeId":107},)"
               R"({"nodeId":"5","parentId":"4","backendDOMNodeId":108,"name":{"value":"a letter"}},)"
               R"({"nodeId":"6","parentId":"99","backendDOMNodeId":109,"name":{"value":"a letter too"}},)"
               R"({"nodeId":"7","parentId":"8","name":{"value":"a loop"}},{"nodeId":"8","parentId":"7"}]})");
  const std::string shown = text(reply);
  EXPECT_NE(shown.find("EHR inline"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("a letter"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("a loop"), std::string::npos) << shown;
  EXPECT_TRUE(p.allows("DOM.getBoxModel", R"({"backendNodeId":120})"));
  EXPECT_FALSE(p.allows("DOM.getBoxModel", R"({"backendNodeId":108})"));
}

TEST(PendingReplies, ASecondRequestWithAnIdInFlightIsRefused) {
  Policy p;
  auto list = json(R"({"id":4,"method":"Target.getTargets"})");
  ASSERT_TRUE(check_cdp_request(p.policy, list));
  // Its reply would be taken for the target list's, and the list's own would pass unnarrowed.
  auto version = json(R"({"id":4,"method":"Browser.getVersion"})");
  EXPECT_FALSE(check_cdp_request(p.policy, version));
  auto reply = json(R"({"id":4,"result":{"targetInfos":[{"targetId":"B","url":"https://other.example/"}]}})");
  ASSERT_TRUE(filter_cdp_message(p.policy, reply));
  EXPECT_EQ(text(reply), R"({"id":4,"result":{"targetInfos":[]}})");
  // Answered: the id is free again.
  EXPECT_TRUE(check_cdp_request(p.policy, version));
}

TEST(ContextScope, FollowsContextsAsChromeReplacesThem) {
  FramedPolicy p;
  // The lab frame navigates to another site: its new main world and the frame are out of reach.
  auto moved = context_created(4, "https://mail.example", "F-lab");
  filter_cdp_message(p.policy, moved);
  EXPECT_FALSE(p.allows("Runtime.evaluate", R"({"expression":"1","contextId":4})"));
  EXPECT_FALSE(p.allows("Page.createIsolatedWorld", R"({"frameId":"F-lab"})"));

  auto destroyed = json(
      R"({"method":"Runtime.executionContextDestroyed","sessionId":"in","params":{"executionContextId":3,"executionContextUniqueId":"u3"}})");
  filter_cdp_message(p.policy, destroyed);
  EXPECT_FALSE(p.allows("Runtime.evaluate", R"({"expression":"1","contextId":3})"));
  EXPECT_FALSE(p.allows("Runtime.evaluate", R"({"expression":"1","uniqueContextId":"u3"})"));
  EXPECT_TRUE(p.allows("Runtime.evaluate", R"({"expression":"1","contextId":1})"));

  auto cleared = json(R"({"method":"Runtime.executionContextsCleared","sessionId":"in","params":{}})");
  filter_cdp_message(p.policy, cleared);
  EXPECT_FALSE(p.allows("Runtime.evaluate", R"({"expression":"1","contextId":1})"));
  // Nothing left to run a script in until Chrome announces the next document's main world.
  EXPECT_FALSE(p.allows("Runtime.evaluate", R"({"expression":"1"})"));

  // A world of an out-of-scope origin on an in-scope frame is out of reach too.
  auto world = context_created(5, "https://mail.example", "T-in", false);
  filter_cdp_message(p.policy, world);
  EXPECT_FALSE(p.allows("Runtime.evaluate", R"({"expression":"1","contextId":5})"));
}

// A request on the tab session "in", as the broker would send it on, or the sentence of its refusal.
struct Bound {
  bool allowed;
  std::string request;  // its params once allowed
  std::string_view refusal;
};

Bound bind(ClientPolicy& policy, const std::string& method, const std::string& params) {
  static int id = 0;
  auto r = json(R"({"id":)" + std::to_string(++id) + R"(,"method":")" + method +
                R"(","sessionId":"in","params":)" + params + "}");
  std::string_view refusal = kCdpRefusalMessage;
  const bool allowed = check_cdp_request(policy, r, &refusal);
  const JsonValue* p = r.find("params");
  return {allowed, p ? text(*p) : "", allowed ? std::string_view() : refusal};
}

JsonValue event_on_in(const std::string& method, const std::string& params) {
  return json(R"({"method":")" + method + R"(","sessionId":"in","params":)" + params + "}");
}

// Every script is bound to one context in scope by its unique id: a navigation can give a context's
// number to another site's document in a new process, never its unique id.
TEST(ScriptBinding, ScriptsRunOnlyInAContextInScopeNamedByItsUniqueId) {
  FramedPolicy p;
  // An isolated world on the top frame, announced after its main world.
  auto world = context_created(6, kEhr, "T-in", false);
  filter_cdp_message(p.policy, world);
  const struct {
    const char* method;
    const char* params;
    const char* sent;  // the params Chrome gets; empty: refused
  } cases[] = {
      // None named: the top frame's main world, not the lab frame's or the isolated world.
      {"Runtime.evaluate", R"({"expression":"1"})", R"({"expression":"1","uniqueContextId":"u1"})"},
      {"Runtime.evaluate", R"({"contextId":null,"expression":"1"})",
       R"({"expression":"1","uniqueContextId":"u1"})"},
      // A number becomes the unique id of the context in scope that has it.
      {"Runtime.evaluate", R"({"contextId":3,"expression":"1"})",
       R"({"expression":"1","uniqueContextId":"u3"})"},
      {"Runtime.evaluate", R"({"contextId":6,"expression":"1"})",
       R"({"expression":"1","uniqueContextId":"u6"})"},
      {"Runtime.evaluate", R"({"expression":"1","uniqueContextId":"u3"})",
       R"({"expression":"1","uniqueContextId":"u3"})"},
      {"Runtime.evaluate", R"({"contextId":3,"expression":"1","uniqueContextId":"u3"})", ""},
      {"Runtime.evaluate", R"({"expression":"1","uniqueContextId":7})", ""},
      {"Runtime.callFunctionOn", R"({"functionDeclaration":"f"})",
       R"({"functionDeclaration":"f","uniqueContextId":"u1"})"},
      {"Runtime.callFunctionOn", R"({"executionContextId":3,"functionDeclaration":"f"})",
       R"({"functionDeclaration":"f","uniqueContextId":"u3"})"},
      // On an object, the object's own context (checked in scope) decides; nothing is added.
      {"Runtime.callFunctionOn", R"({"functionDeclaration":"f","objectId":"7.1.4"})",
       R"({"functionDeclaration":"f","objectId":"7.1.4"})"},
      // Named by number alone, with no way to bind them: refused.
      {"Runtime.compileScript", R"({"expression":"1","persistScript":true,"sourceURL":""})", ""},
      {"Runtime.runScript", R"({"scriptId":"1"})", ""},
      {"Runtime.runScript", R"({"executionContextId":1,"scriptId":"1"})", ""},
      {"Runtime.globalLexicalScopeNames", "{}", ""},
  };
  for (const auto& c : cases) {
    auto b = bind(p.policy, c.method, c.params);
    EXPECT_EQ(b.allowed, *c.sent != '\0') << c.method << " " << c.params;
    if (b.allowed) {
      EXPECT_EQ(b.request, c.sent) << c.method << " " << c.params;
    }
  }
}

TEST(ScriptBinding, AScriptNamingNoContextIsRefusedWithItsSentenceWhenNoneIsRecorded) {
  Policy p;
  p.attach("T-in", "in", "https://ehr.example/chart", false);
  auto b = bind(p.policy, "Runtime.evaluate", R"({"expression":"1"})");
  EXPECT_FALSE(b.allowed);
  EXPECT_EQ(b.refusal, kCdpNoContextMessage);
  EXPECT_EQ(
      text(cdp_refusal(json(R"({"id":3,"sessionId":"in"})"), b.refusal)),
      R"({"error":{"code":-32000,"message":"No page of this EHR tab is ready to run scripts yet; try again )"
      R"(once it has loaded."},"id":3,"sessionId":"in"})");
  // A subframe's main world is not the tab's page.
  auto lab = context_created(3, kLab, "F-lab");
  filter_cdp_message(p.policy, lab);
  EXPECT_EQ(bind(p.policy, "Runtime.evaluate", R"({"expression":"1"})").refusal, kCdpNoContextMessage);
  // Other refusals keep the scope sentence.
  EXPECT_EQ(bind(p.policy, "Runtime.evaluate", R"({"contextId":2,"expression":"1"})").refusal,
            kCdpRefusalMessage);
}

// What the main world of the tab's top frame is, after each sequence of Chrome's messages, as a
// script naming no context would be bound ("" when it is refused).
TEST(ScriptBinding, TheTopFramesMainWorldFollowsNavigations) {
  const auto created = [](int id, const std::string& origin, const std::string& unique,
                          const std::string& frame = "T-in") {
    return event_on_in("Runtime.executionContextCreated",
                       R"({"context":{"id":)" + std::to_string(id) + R"(,"origin":")" + origin +
                           R"(","uniqueId":")" + unique + R"(","auxData":{"isDefault":true,"frameId":")" +
                           frame + R"("}}})");
  };
  const auto tab_url = [](const std::string& url) {
    return json(R"({"method":"Target.targetInfoChanged","params":{"targetInfo":{"targetId":"T-in","url":")" +
                url + R"("}}})");
  };
  const auto navigated = [](const std::string& origin) {
    return event_on_in("Page.frameNavigated", R"({"frame":{"id":"T-in","securityOrigin":")" + origin +
                                                  R"(","url":")" + origin + R"(/"}})");
  };
  const std::string mail = "https://mail.example";
  const struct {
    const char* name;
    std::vector<JsonValue> messages;
    const char* bound;
  } cases[] = {
      {"announced", {created(1, kEhr, "A")}, "A"},
      {"the latest of two", {created(1, kEhr, "A"), created(2, kEhr, "B")}, "B"},
      {"cleared", {created(1, kEhr, "A"), event_on_in("Runtime.executionContextsCleared", "{}")}, ""},
      {"destroyed by unique id",
       {created(1, kEhr, "A"), event_on_in("Runtime.executionContextDestroyed",
                                           R"({"executionContextId":1,"executionContextUniqueId":"A"})")},
       ""},
      {"destroyed by number",
       {created(1, kEhr, "A"),
        event_on_in("Runtime.executionContextDestroyed", R"({"executionContextId":1})")},
       ""},
      {"a stale destroy of a reused number leaves the newer context",
       {created(1, kEhr, "A"), created(1, kEhr, "B"),
        event_on_in("Runtime.executionContextDestroyed",
                    R"({"executionContextId":1,"executionContextUniqueId":"A"})")},
       "B"},
      // Another site's process numbers its first context 1 again.
      {"another site's document in a new process", {created(1, kEhr, "A"), created(1, mail, "X")}, ""},
      {"the frame navigated", {created(1, kEhr, "A"), navigated(kEhr)}, ""},
      {"the frame navigated, then its new page",
       {created(1, kEhr, "A"), navigated(kEhr), created(2, kEhr, "B")},
       "B"},
      {"the tab's URL moved to another site", {created(1, kEhr, "A"), tab_url(mail + "/")}, ""},
      {"the tab's URL moved within its page",
       {created(1, kEhr, "A"), tab_url(std::string(kEhr) + "/chart#2")},
       "A"},
      // A page in scope announced before Chrome reports the tab's URL back in scope.
      {"back in scope, its page announced first",
       {created(1, kEhr, "A"), tab_url(mail + "/"), created(1, mail, "X"), created(1, kEhr, "B"),
        tab_url(std::string(kEhr) + "/chart")},
       "B"},
      {"a detached session",
       {created(1, kEhr, "A"), json(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"in"}})")},
       ""},
      {"a frame's main world is not the tab's", {created(1, kEhr, "A", "F-sub")}, ""},
  };
  for (const auto& c : cases) {
    Policy p;
    p.attach("T-in", "in", "https://ehr.example/chart", false);
    for (auto message : c.messages) filter_cdp_message(p.policy, message);
    auto b = bind(p.policy, "Runtime.evaluate", "{}");
    const std::string want = *c.bound ? std::string(R"({"uniqueContextId":")") + c.bound + "\"}" : "";
    EXPECT_EQ(b.allowed ? b.request : "", want) << c.name;
  }
}

TEST(ScriptBinding, TheBrokerKeepsRuntimeOnForEveryTabSessionInScope) {
  Policy p;
  p.attach("T-in", "in", "https://ehr.example/chart", false);
  p.attach("T-in", "in", "https://ehr.example/chart", false);  // announced again: asked once
  p.attach("T-out", "out", "https://mail.example/", false);
  ASSERT_EQ(p.policy.broker_requests.size(), 1u);
  EXPECT_EQ(text(p.policy.broker_requests.front()), R"({"method":"Runtime.enable","sessionId":"in"})");
  // Chrome, already on, would not announce the live contexts to the client turning Runtime on: the
  // broker does, ahead of the answer, once.
  auto lab = context_created(3, kLab, "F-lab");
  auto mail = context_created(2, "https://mail.example", "F-mail");
  filter_cdp_message(p.policy, lab);
  filter_cdp_message(p.policy, mail);
  const auto enable = [&](int id) {
    p.policy.client_first.clear();
    auto on = json(R"({"id":)" + std::to_string(id) + R"(,"method":"Runtime.enable","sessionId":"in"})");
    EXPECT_TRUE(check_cdp_request(p.policy, on));
    auto answer = json(R"({"id":)" + std::to_string(id) + R"(,"result":{},"sessionId":"in"})");
    EXPECT_TRUE(filter_cdp_message(p.policy, answer));
    std::vector<std::string> announced;
    for (const auto& e : p.policy.client_first) announced.push_back(text(*e.find("params")->find("context")));
    return announced;
  };
  const std::vector<std::string> both = {
      R"({"auxData":{"frameId":"F-lab","isDefault":true},"id":3,"origin":"https://lab.example:8443","uniqueId":"u3"})",
      R"({"auxData":{"frameId":"F-mail","isDefault":true},"id":2,"origin":"https://mail.example","uniqueId":"u2"})"};
  EXPECT_EQ(enable(4), both);
  EXPECT_TRUE(enable(5).empty());
  // The client turning Runtime off would blind the broker: Chrome is asked to keep it on, and the
  // next time the client turns it on the contexts are announced again.
  auto off = json(R"({"id":6,"method":"Runtime.disable","sessionId":"in"})");
  ASSERT_TRUE(check_cdp_request(p.policy, off));
  EXPECT_EQ(text(off), R"({"id":6,"method":"Runtime.enable","sessionId":"in"})");
  auto off_answer = json(R"({"id":6,"result":{},"sessionId":"in"})");
  EXPECT_TRUE(filter_cdp_message(p.policy, off_answer));
  EXPECT_EQ(enable(7), both);
}

// Each spelling of paste, refused; typing and other shortcuts still go.
TEST(InputPolicy, PasteIsRefusedInEverySpelling) {
  const struct {
    const char* name;
    const char* method;
    const char* params;
    bool allowed;
  } cases[] = {
      {"CtrlVByKeyCode", "Input.dispatchKeyEvent",
       R"({"type":"rawKeyDown","modifiers":2,"windowsVirtualKeyCode":86})", false},
      {"CtrlVByNativeKeyCode", "Input.dispatchKeyEvent",
       R"({"type":"rawKeyDown","modifiers":2,"nativeVirtualKeyCode":86})", false},
      {"CtrlVByKey", "Input.dispatchKeyEvent", R"({"type":"keyDown","modifiers":2,"key":"v"})", false},
      {"CtrlVByCode", "Input.dispatchKeyEvent", R"({"type":"keyDown","modifiers":2,"code":"KeyV"})", false},
      {"CtrlVAsChar", "Input.dispatchKeyEvent", R"({"type":"char","modifiers":2,"text":"v"})", false},
      {"CtrlVControlCharacter", "Input.dispatchKeyEvent", R"({"type":"char","modifiers":2,"text":"\u0016"})",
       false},
      {"CmdV", "Input.dispatchKeyEvent",
       R"({"type":"rawKeyDown","modifiers":4,"key":"v","code":"KeyV","windowsVirtualKeyCode":86})", false},
      {"CtrlShiftV", "Input.dispatchKeyEvent",
       R"({"type":"rawKeyDown","modifiers":10,"key":"V","code":"KeyV","windowsVirtualKeyCode":86})", false},
      {"CtrlAltV", "Input.dispatchKeyEvent", R"({"type":"keyDown","modifiers":3,"key":"V"})", false},
      {"ShiftInsertByKeyCode", "Input.dispatchKeyEvent",
       R"({"type":"rawKeyDown","modifiers":8,"windowsVirtualKeyCode":45})", false},
      {"ShiftInsertByKey", "Input.dispatchKeyEvent", R"({"type":"keyDown","modifiers":8,"key":"Insert"})",
       false},
      {"ShiftInsertByCode", "Input.dispatchKeyEvent", R"({"type":"keyDown","modifiers":9,"code":"Insert"})",
       false},
      {"PasteKey", "Input.dispatchKeyEvent", R"({"type":"keyDown","key":"Paste"})", false},
      {"PasteCommand", "Input.dispatchKeyEvent", R"({"type":"keyDown","commands":["paste"]})", false},
      {"PasteAndMatchStyleCommand", "Input.dispatchKeyEvent",
       R"({"type":"keyDown","commands":["selectAll","pasteAndMatchStyle"]})", false},
      {"ModifiersNotANumber", "Input.dispatchKeyEvent", R"({"type":"keyDown","modifiers":"2","key":"v"})",
       false},
      {"KeyCodeNotANumber", "Input.dispatchKeyEvent",
       R"({"type":"keyDown","modifiers":2,"windowsVirtualKeyCode":"86"})", false},
      {"MiddlePress", "Input.dispatchMouseEvent",
       R"({"type":"mousePressed","x":1,"y":1,"button":"middle","clickCount":1})", false},
      {"MiddleRelease", "Input.dispatchMouseEvent",
       R"({"type":"mouseReleased","x":1,"y":1,"button":"middle","clickCount":1})", false},
      {"MiddleHeldWhileMoving", "Input.dispatchMouseEvent",
       R"({"type":"mouseMoved","x":1,"y":1,"buttons":5})", false},
      {"ButtonNotText", "Input.dispatchMouseEvent", R"({"type":"mousePressed","x":1,"y":1,"button":1})",
       false},
      {"TypingV", "Input.dispatchKeyEvent",
       R"({"type":"keyDown","key":"v","code":"KeyV","windowsVirtualKeyCode":86,"text":"v"})", true},
      {"TypingShiftV", "Input.dispatchKeyEvent",
       R"({"type":"keyDown","modifiers":8,"key":"V","code":"KeyV","windowsVirtualKeyCode":86,"text":"V"})",
       true},
      {"InsertAlone", "Input.dispatchKeyEvent",
       R"({"type":"rawKeyDown","key":"Insert","code":"Insert","windowsVirtualKeyCode":45})", true},
      {"CtrlC", "Input.dispatchKeyEvent",
       R"({"type":"rawKeyDown","modifiers":2,"key":"c","code":"KeyC","windowsVirtualKeyCode":67})", true},
      {"CtrlInsertCopies", "Input.dispatchKeyEvent",
       R"({"type":"rawKeyDown","modifiers":2,"key":"Insert","windowsVirtualKeyCode":45})", true},
      {"LeftClick", "Input.dispatchMouseEvent",
       R"({"type":"mousePressed","x":1,"y":1,"button":"left","buttons":1,"clickCount":1})", true},
      {"RightClick", "Input.dispatchMouseEvent",
       R"({"type":"mousePressed","x":1,"y":1,"button":"right","buttons":2,"clickCount":1})", true},
      {"InsertText", "Input.insertText", R"({"text":"typed"})", true},
  };
  Policy p;
  p.attach("T-in", "in", "https://ehr.example/chart");
  for (const auto& c : cases) {
    auto b = bind(p.policy, c.method, c.params);
    EXPECT_EQ(b.allowed, c.allowed) << c.name << ": " << c.params;
  }
}

TEST(ContextScope, ConsoleAndExceptionsOfAnotherOriginNeverReachTheClient) {
  FramedPolicy p;
  // Runtime is on for the broker's sake; the client hears nothing of it before turning it on.
  auto early = json(
      R"({"method":"Runtime.consoleAPICalled","sessionId":"in","params":{"type":"log","args":[],"executionContextId":1}})");
  EXPECT_FALSE(filter_cdp_message(p.policy, early));
  ASSERT_TRUE(p.allows("Runtime.enable", "{}"));
  p.answer("{}");
  const std::pair<const char*, bool> events[] = {
      {R"({"method":"Runtime.consoleAPICalled","sessionId":"in","params":{"type":"log","args":[],"executionContextId":1}})",
       true},
      {R"({"method":"Runtime.consoleAPICalled","sessionId":"in","params":{"type":"log","args":[],"executionContextId":2}})",
       false},
      {R"({"method":"Runtime.consoleAPICalled","sessionId":"in","params":{"type":"log","args":[]}})", false},
      {R"({"method":"Runtime.exceptionThrown","sessionId":"in","params":{"exceptionDetails":{"executionContextId":3}}})",
       true},
      {R"({"method":"Runtime.exceptionThrown","sessionId":"in","params":{"exceptionDetails":{"executionContextId":2}}})",
       false},
  };
  for (const auto& [event, passes] : events) {
    auto e = json(event);
    EXPECT_EQ(filter_cdp_message(p.policy, e), passes) << event;
  }
}

TEST(Refusal, CarriesTheRequestsIdAndSession) {
  EXPECT_EQ(
      text(cdp_refusal(json(R"({"id":4,"method":"Runtime.evaluate","sessionId":"S"})"))),
      R"({"error":{"code":-32000,"message":"This Chrome connection is limited to the existing EHR tabs."},)"
      R"("id":4,"sessionId":"S"})");
  EXPECT_EQ(
      text(cdp_refusal(json(R"({"method":"Runtime.evaluate","sessionId":null})"))),
      R"({"error":{"code":-32000,"message":"This Chrome connection is limited to the existing EHR tabs."},)"
      R"("id":null})");
  EXPECT_EQ(
      text(cdp_refusal(json(R"({"id":"x","method":"Browser.close"})"))),
      R"({"error":{"code":-32000,"message":"This Chrome connection is limited to the existing EHR tabs."},)"
      R"("id":"x"})");
}

TEST(MessageFilter, TargetListKeepsOnlyTabsInScope) {
  Policy p;
  auto request = json(R"({"id":3,"method":"Target.getTargets"})");
  ASSERT_TRUE(check_cdp_request(p.policy, request));
  auto reply = json(R"({"id":3,"result":{"targetInfos":[)"
                    R"({"targetId":"A","url":"https://ehr.example/a"},)"
                    R"({"targetId":"B","url":"https://other.example/"},)"
                    R"({"targetId":"C","url":"https://lab.example:8443/c"},)"
                    R"({"targetId":"D","url":"https://lab.example/c"}]}})");
  ASSERT_TRUE(filter_cdp_message(p.policy, reply));
  EXPECT_EQ(text(reply), R"({"id":3,"result":{"targetInfos":[{"targetId":"A","url":"https://ehr.example/a"},)"
                         R"({"targetId":"C","url":"https://lab.example:8443/c"}]}})");
  EXPECT_TRUE(p.policy.allowed_targets.contains("A"));
  EXPECT_FALSE(p.policy.allowed_targets.contains("B"));
  // A reply with the same id that was not asked for as a target list is left whole.
  auto again = json(R"({"id":3,"result":{"targetInfos":[{"targetId":"B","url":"https://other.example/"}]}})");
  ASSERT_TRUE(filter_cdp_message(p.policy, again));
  EXPECT_EQ(again.find("result")->find("targetInfos")->size(), 1u);
}

TEST(MessageFilter, TabThatLeavesScopeLosesItsEventsAndRequests) {
  Policy p;
  p.attach("T", "S", "https://ehr.example/");
  auto event = json(R"({"method":"Page.loadEventFired","sessionId":"S","params":{}})");
  EXPECT_TRUE(filter_cdp_message(p.policy, event));

  auto moved = json(
      R"({"method":"Target.targetInfoChanged","params":{"targetInfo":{"targetId":"T","url":"https://mail.example/"}}})");
  EXPECT_FALSE(filter_cdp_message(p.policy, moved));
  auto later = json(R"({"method":"Page.loadEventFired","sessionId":"S","params":{}})");
  EXPECT_FALSE(filter_cdp_message(p.policy, later));
  auto request = json(R"({"id":2,"method":"Page.enable","sessionId":"S"})");
  EXPECT_FALSE(check_cdp_request(p.policy, request));

  // The broker's own discovery event is not shown to a client that never asked, but still counts.
  auto back = json(
      R"({"method":"Target.targetInfoChanged","params":{"targetInfo":{"targetId":"T","url":"https://ehr.example/b"}}})");
  EXPECT_FALSE(filter_cdp_message(p.policy, back));
  EXPECT_TRUE(check_cdp_request(p.policy, request));
}

TEST(MessageFilter, MessagesWithoutSessionPassAndUnknownSessionsDoNot) {
  Policy p;
  auto ask = json(R"({"id":1,"method":"Target.setDiscoverTargets","params":{"discover":true,"filter":[]}})");
  ASSERT_TRUE(check_cdp_request(p.policy, ask));
  auto plain = json(R"({"method":"Target.targetDestroyed","params":{"targetId":"X"}})");
  EXPECT_TRUE(filter_cdp_message(p.policy, plain));
  auto detached = json(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"X"}})");
  EXPECT_TRUE(filter_cdp_message(p.policy, detached));
  auto foreign = json(R"({"method":"Network.requestWillBeSent","sessionId":"Z","params":{}})");
  EXPECT_FALSE(filter_cdp_message(p.policy, foreign));
  auto created_out = json(
      R"({"method":"Target.targetCreated","params":{"targetInfo":{"targetId":"X","url":"https://x.example/"}}})");
  EXPECT_FALSE(filter_cdp_message(p.policy, created_out));
  auto created_in = json(
      R"({"method":"Target.targetCreated","params":{"targetInfo":{"targetId":"Y","url":"https://ehr.example/"}}})");
  EXPECT_TRUE(filter_cdp_message(p.policy, created_in));
}

TEST(MessageFilter, DiscoveryStaysOnAndItsEventsReachOnlyAClientThatAsked) {
  Policy p;
  auto created = json(
      R"({"method":"Target.targetCreated","params":{"targetInfo":{"targetId":"Y","url":"https://ehr.example/"}}})");
  auto destroyed = json(R"({"method":"Target.targetDestroyed","params":{"targetId":"Y"}})");
  EXPECT_FALSE(filter_cdp_message(p.policy, created));
  EXPECT_TRUE(p.policy.allowed_targets.contains("Y"));
  EXPECT_FALSE(filter_cdp_message(p.policy, destroyed));
  EXPECT_FALSE(p.policy.allowed_targets.contains("Y"));

  // Whatever the client asks, Chrome keeps discovering every target for the broker.
  for (const char* discover : {"true", "false"}) {
    // Each its own id: both are in flight at once.
    const std::string id = std::string(discover) == "true" ? "1" : "2";
    auto ask = json(R"({"id":)" + id + R"(,"method":"Target.setDiscoverTargets","params":{"discover":)" +
                    discover + R"(,"filter":[{"type":"page","exclude":true}]}})");
    ASSERT_TRUE(check_cdp_request(p.policy, ask));
    EXPECT_EQ(text(ask),
              R"({"id":)" + id + R"(,"method":"Target.setDiscoverTargets","params":{"discover":true}})");
    EXPECT_EQ(filter_cdp_message(p.policy, created), std::string(discover) == "true") << discover;
  }
  // Raw network headers carry every site's cookies.
  p.attach("T", "S", "https://ehr.example/chart");
  auto raw = json(R"({"method":"Network.requestWillBeSentExtraInfo","sessionId":"S","params":{}})");
  EXPECT_FALSE(filter_cdp_message(p.policy, raw));
  auto plain = json(R"({"method":"Network.requestWillBeSent","sessionId":"S","params":{}})");
  EXPECT_TRUE(filter_cdp_message(p.policy, plain));
}

TEST(HeldAttach, BlankTabIsAnnouncedOnceItNavigatesIntoScope) {
  Policy p(true);
  auto attached =
      json(R"({"method":"Target.attachedToTarget","params":{"sessionId":"S","waitingForDebugger":false,)"
           R"("targetInfo":{"targetId":"N","url":"about:blank"}}})");
  EXPECT_FALSE(filter_cdp_message(p.policy, attached));
  EXPECT_EQ(p.policy.held_attach_events.size(), 1u);

  auto elsewhere = json(
      R"({"method":"Target.targetInfoChanged","params":{"targetInfo":{"targetId":"N","url":"https://x.example/"}}})");
  EXPECT_FALSE(filter_cdp_message(p.policy, elsewhere));
  EXPECT_FALSE(release_held_attach_event(p.policy, elsewhere).has_value());

  auto changed = json(
      R"({"method":"Target.targetInfoChanged","params":{"targetInfo":{"targetId":"N","url":"https://ehr.example/new"}}})");
  EXPECT_FALSE(filter_cdp_message(p.policy, changed)) << "the client never asked for discovery events";
  auto released = release_held_attach_event(p.policy, changed);
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(text(*released),
            R"({"method":"Target.attachedToTarget","params":{"sessionId":"S","targetInfo":)"
            R"({"targetId":"N","url":"https://ehr.example/new"},"waitingForDebugger":false}})");
  EXPECT_TRUE(p.policy.held_attach_events.empty());
  auto on_session = json(R"({"id":9,"method":"Page.enable","sessionId":"S"})");
  EXPECT_TRUE(check_cdp_request(p.policy, on_session));
  // The broker turns Runtime on for the session it now knows.
  ASSERT_EQ(p.policy.broker_requests.size(), 1u);
  EXPECT_EQ(text(p.policy.broker_requests.front()), R"({"method":"Runtime.enable","sessionId":"S"})");
}

TEST(HeldAttach, NothingIsHeldWithoutNavigationOrBeyondThirtyTwo) {
  Policy plain(false);
  auto attached = json(
      R"({"method":"Target.attachedToTarget","params":{"sessionId":"S","targetInfo":{"targetId":"N","url":""}}})");
  EXPECT_FALSE(filter_cdp_message(plain.policy, attached));
  EXPECT_TRUE(plain.policy.held_attach_events.empty());

  Policy p(true);
  for (int i = 0; i < 40; ++i) {
    auto e = json(R"({"method":"Target.attachedToTarget","params":{"sessionId":"S)" + std::to_string(i) +
                  R"(","targetInfo":{"targetId":"N)" + std::to_string(i) + R"(","url":""}}})");
    EXPECT_FALSE(filter_cdp_message(p.policy, e));
  }
  EXPECT_EQ(p.policy.held_attach_events.size(), kMaxHeldAttachEvents);
}

TEST(PendingTable, MapsBrokerIdsBackToTheClientsOwn) {
  PendingCdpRequests pending;
  auto first = json(R"({"id":40,"method":"Target.getTargets"})");
  auto second = json(R"({"id":-3,"method":"Target.getTargets"})");
  ASSERT_TRUE(pending.record(1, first));
  ASSERT_TRUE(pending.record(1, second));
  EXPECT_EQ(*first.find("id"), JsonValue(1));
  EXPECT_EQ(*second.find("id"), JsonValue(2));

  auto reply = json(R"({"id":2,"result":{}})");
  EXPECT_TRUE(pending.take(1, reply));
  EXPECT_EQ(*reply.find("id"), JsonValue(-3));
  auto again = json(R"({"id":2,"result":{}})");
  EXPECT_FALSE(pending.take(1, again));
  auto other_client = json(R"({"id":1,"result":{}})");
  EXPECT_FALSE(pending.take(2, other_client));
  auto own = json(R"({"id":-1,"result":{}})");
  EXPECT_FALSE(pending.take(1, own));
  auto event = json(R"({"method":"Page.frameNavigated","params":{}})");
  EXPECT_TRUE(pending.take(1, event));
  auto odd_id = json(R"({"id":"x","result":{}})");
  EXPECT_TRUE(pending.take(1, odd_id));
}

TEST(PendingTable, RefusesUnusableIdsAndTheFiveHundredThirteenth) {
  PendingCdpRequests pending;
  for (const char* bad : {R"({"method":"A"})", R"({"id":1.5,"method":"A"})", R"({"id":"1","method":"A"})",
                          R"({"id":9223372036854775808,"method":"A"})"}) {
    auto r = json(bad);
    EXPECT_FALSE(pending.record(1, r)) << bad;
  }
  for (int i = 0; i < 512; ++i) {
    auto r = json(R"({"id":)" + std::to_string(i) + R"(,"method":"A"})");
    ASSERT_TRUE(pending.record(1, r));
  }
  auto over = json(R"({"id":9223372036854775807,"method":"A"})");
  EXPECT_FALSE(pending.record(1, over));
  EXPECT_EQ(pending.size(), 512u);
}

}  // namespace
}  // namespace quorval::chrome
