#pragma once

// The helper's side of document reading: finding the document module beside the helper and the
// recognition model without loading either (for the capability check), and loading the module for a
// document request.

#include <chrono>
#include <string>

#include "protocol.h"

namespace quorval::native {

// Whether the module beside this helper is there and is the helper's own: a regular file, no link,
// in the helper's folder, owned by the helper's owner or by root, and writable by nobody else (the
// folder too). Nothing is loaded.
bool document_module_present();

// The recognition model Tesseract would read: eng.traineddata in TESSDATA_PREFIX when it is set and
// not empty, else in the folder the library was built with, with a separator added as it adds one.
std::string ocr_model_path();

// Whether recognition works here: the module is present and the model file carries the neural
// recogniser the helper runs. Reads the model's table of parts only.
bool ocr_available();

// Loads the module and answers the "pdf_text" or "ocr_file" request; a module that is missing, not
// the helper's own or of another build is a failure sentence.
json run_document_request(const json& request, std::chrono::steady_clock::time_point deadline);

}  // namespace quorval::native
