// The document module's entry points (see document_module.h): the only symbols it exports.

#include "document_module.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "documents.h"
#include "protocol.h"

namespace qn = quorval::native;

namespace {

char* copy_out(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char* quorval_document_module_mark() {
  return QUORVAL_DOCUMENT_MODULE_MARK;
}

__attribute__((visibility("default"))) char* quorval_document_reply(const char* request, std::size_t size,
                                                                    std::int64_t deadline_ns) {
  try {
    qn::json reply;
    try {
      const qn::json parsed = qn::json::parse(std::string_view(request, size));
      const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(deadline_ns)};
      reply = qn::document_reply(parsed, deadline);
    } catch (const qn::json::exception&) {
      // A field of the wrong JSON type deep in the request; what arrived is malformed.
      reply = qn::failure("Malformed request.");
    }
    return copy_out(reply.dump(-1, ' ', false, qn::json::error_handler_t::replace));
  } catch (const std::bad_alloc&) {
    return nullptr;  // the helper answers that the document needs more memory
  }
}

__attribute__((visibility("default"))) void quorval_document_free(char* reply) {
  std::free(reply);
}
}
