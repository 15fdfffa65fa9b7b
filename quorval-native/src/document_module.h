#pragma once

// The helper's document reading lives in a module of its own (quorval-native-documents.so beside the
// helper), so that the capability check the program runs every minute, and every screen request,
// start without poppler, Tesseract and the libraries they bring (most of the helper's start-up).
// The helper loads the module only for a document request. The two meet over this C interface,
// JSON text in and out, so nothing of either side's C++ types crosses.

#include <cstddef>
#include <cstdint>

// The module's file name in the helper's folder.
#define QUORVAL_DOCUMENT_MODULE_FILE "quorval-native-documents.so"

// The module answers its build's mark; the helper loads only a module of its own build.
#define QUORVAL_DOCUMENT_MODULE_MARK "quorval-native-documents " QUORVAL_VERSION " 1"

extern "C" {

// The mark above, as the module was built.
using QuorvalDocumentMarkFn = const char* (*)();
#define QUORVAL_DOCUMENT_MARK_SYMBOL "quorval_document_module_mark"

// Handles one "pdf_text" or "ocr_file" request (its JSON text, `size` bytes); work stops at
// `deadline_ns` on the steady clock. Returns the reply's JSON text, to be released with the free
// function below, or null when the memory ran out.
using QuorvalDocumentReplyFn = char* (*)(const char* request, std::size_t size, std::int64_t deadline_ns);
#define QUORVAL_DOCUMENT_REPLY_SYMBOL "quorval_document_reply"

using QuorvalDocumentFreeFn = void (*)(char* reply);
#define QUORVAL_DOCUMENT_FREE_SYMBOL "quorval_document_free"
}
