// quorval-native: the desktop program's native helper on Linux.
//
// Serves one request per process: reads one JSON object from standard input to its end, answers one
// JSON object {ok, result, error} on standard output and exits. Operations:
//   capabilities            what works in this session (below)
//   observe|capture|context the window in front: its accessibility tree, context (with the text of
//                           its record region), screen hash and record digest
//   act                     one input action into the window an observation's scope names, while
//                           its record region is the one observed (`record.hash`) and shows two of
//                           the identifiers the program verified there (`record.identifiers`)
//   pdf_text|ocr_file       the text of a document (path, max_chars, ocr_fallback)
// Standard error carries nothing the program reads.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include "core/json_nlohmann.h"
#include "core/json_reader.h"
#include "desktop.h"
#include "document_loader.h"
#include "documents.h"
#include "protocol.h"
#include "x11.h"

namespace qn = quorval::native;
using qn::json;

namespace {

json capabilities_reply() {
  const qn::DesktopCapabilities desk = qn::desktop_capabilities();
  // Found, not loaded: the document module and the model are opened only for a document request.
  const bool documents = qn::document_module_present();
  const bool ocr = documents && qn::ocr_available();
  return qn::success({
      {"accessibility", desk.accessibility},
      {"screen_capture", desk.screen_capture},
      // The device offers document reading only when images and scans can be read too.
      {"document_ocr", ocr},
      {"pdf_text", documents},
      {"ocr_languages", ocr ? json::array({std::string(qn::kOcrLanguage)}) : json::array()},
      {"input", desk.input},
      {"session", desk.session},
  });
}

// QUORVAL_NATIVE_DOCUMENT_DEADLINE_MS may only shorten the document deadline (the suite's slow page).
std::chrono::milliseconds document_deadline() {
  const std::chrono::milliseconds standard = qn::kDocumentDeadline;
  const char* text = ::getenv("QUORVAL_NATIVE_DOCUMENT_DEADLINE_MS");
  if (text == nullptr || *text == 0) return standard;
  char* end = nullptr;
  const unsigned long long ms = std::strtoull(text, &end, 10);
  if (*end != 0 || ms == 0 || ms >= static_cast<unsigned long long>(standard.count())) return standard;
  return std::chrono::milliseconds(ms);
}

json serve(const json& request) {
  const auto op = request.find("operation");
  if (op == request.end() || !op->is_string()) return qn::failure("Malformed request.");
  const std::string operation = op->get<std::string>();
  if (operation == "capabilities") {
    qn::arm_watchdog(qn::kScreenDeadline, "The capability check took too long.");
    return capabilities_reply();
  }
  if (operation == "observe" || operation == "capture" || operation == "context" || operation == "act") {
    qn::cap_memory(qn::kMaxHelperMemory, "The request needs more memory than the helper may use.", false);
  }
  if (operation == "observe" || operation == "capture" || operation == "context") {
    qn::arm_watchdog(qn::kScreenDeadline, "The window in front did not answer in time.");
    return qn::observe_reply();
  }
  if (operation == "act") {
    qn::arm_watchdog(qn::kScreenDeadline,
                     "The window in front did not answer in time; the input may be incomplete.");
    return qn::act_reply(request);
  }
  if (operation == "pdf_text" || operation == "ocr_file") {
    // A little before the watchdog, so a long document ends with the text read so far.
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = document_deadline();
    qn::arm_watchdog(std::chrono::ceil<std::chrono::seconds>(deadline) + std::chrono::seconds(10),
                     "Reading the document took too long.");
    qn::cap_memory(qn::kMaxHelperMemory, "The document needs more memory than can be used to read it.", true);
    try {
      return qn::run_document_request(request, started + deadline);
    } catch (const std::bad_alloc&) {
      return qn::failure("The document needs more memory than can be used to read it.");
    }
  }
  return qn::failure("Unsupported operation.");
}

}  // namespace

int main() {
  // The program closing its end early must not kill us before we exit on our own.
  ::signal(SIGPIPE, SIG_IGN);
  // A stop is SIGTERM: input stops with every key released; the program's end stops us the same way,
  // so a killed program never leaves the helper typing. A parent gone before the request was armed
  // (we were handed to another process) means the same.
  qn::install_input_stop_handler();
  const pid_t parent = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) return 0;
  const qn::RequestText in =
      qn::read_request(0, qn::kMaxRequestBytes,
                       std::chrono::duration_cast<std::chrono::milliseconds>(qn::kRequestReadDeadline));
  switch (in.end) {
    case qn::ReadEnd::too_large:
      qn::write_reply(qn::failure("The request exceeds the transport limit."));
      return 0;
    case qn::ReadEnd::stalled:
      qn::write_reply(qn::failure("The request did not arrive in time."));
      return 0;
    case qn::ReadEnd::failed:
      qn::write_reply(qn::failure("The request could not be read."));
      return 0;
    case qn::ReadEnd::complete:
      break;
  }
  // The program's own strict reader: the helper is a trust boundary, so what the program would refuse
  // to read (bytes after a NUL, a byte-order mark, nesting past its depth) is refused here too.
  const auto parsed = quorval::core::parse_json(in.text);
  if (!parsed || !parsed->is_object()) {
    qn::write_reply(qn::failure("Malformed request."));
    return 0;
  }
  const json request = quorval::core::to_nlohmann(*parsed);
  json reply;
  try {
    reply = serve(request);
  } catch (const json::exception&) {
    // A field of the wrong JSON type deep in the request; what arrived is malformed.
    reply = qn::failure("Malformed request.");
  }
  qn::write_reply(reply);
  return 0;
}
