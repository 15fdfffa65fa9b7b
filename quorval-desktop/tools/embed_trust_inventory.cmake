# Build step (cmake -DINPUT=<inventory.json> -DOUTPUT=<file.cpp> -P embed_trust_inventory.cmake): the
# inventory text as the definition of config::extension_trust_inventory_text(). Hex escapes carry the
# text to the compiler byte for byte, whatever it holds.
cmake_minimum_required(VERSION 3.25)
if(NOT INPUT OR NOT OUTPUT)
  message(FATAL_ERROR "embed_trust_inventory: INPUT and OUTPUT are required")
endif()
file(READ ${INPUT} QUORVAL_TRUST_INVENTORY_HEX HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" QUORVAL_TRUST_INVENTORY_ESCAPED "${QUORVAL_TRUST_INVENTORY_HEX}")
string(CONFIGURE
"// Generated from the extension trust inventory; do not edit.
#include \"config/extension_trust_inventory.h\"

namespace quorval::config {

std::string_view extension_trust_inventory_text() noexcept {
  static constexpr char text[] = \"@QUORVAL_TRUST_INVENTORY_ESCAPED@\";
  return std::string_view(text, sizeof(text) - 1);
}

}  // namespace quorval::config
" QUORVAL_TRUST_INVENTORY_CPP @ONLY)
file(WRITE ${OUTPUT} "${QUORVAL_TRUST_INVENTORY_CPP}")
