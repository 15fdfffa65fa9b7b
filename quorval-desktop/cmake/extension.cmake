# The extension trust inventory: a build input made from the packaged extension release (see
# make_trust_inventory), compiled into the program as one text. The default in the source tree
# lists no files, so every installed copy counts as incompatible until a release's inventory is given.
set(QUORVAL_EXTENSION_TRUST_INVENTORY ${CMAKE_CURRENT_SOURCE_DIR}/config/extension_trust_inventory.json
    CACHE FILEPATH "JSON trust inventory of the accepted extension release")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUORVAL_EXTENSION_TRUST_INVENTORY})
# Hex escapes: the text reaches the compiler byte for byte, whatever it holds.
file(READ ${QUORVAL_EXTENSION_TRUST_INVENTORY} QUORVAL_TRUST_INVENTORY_HEX HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" QUORVAL_TRUST_INVENTORY_ESCAPED "${QUORVAL_TRUST_INVENTORY_HEX}")
set(QUORVAL_TRUST_INVENTORY_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/config/extension_trust_inventory.cpp)
file(CONFIGURE OUTPUT ${QUORVAL_TRUST_INVENTORY_CPP} CONTENT
"// Generated from the extension trust inventory; do not edit.
#include \"config/extension_trust_inventory.h\"

namespace quorval::config {

std::string_view extension_trust_inventory_text() noexcept {
  static constexpr char text[] = \"@QUORVAL_TRUST_INVENTORY_ESCAPED@\";
  return std::string_view(text, sizeof(text) - 1);
}

}  // namespace quorval::config
" @ONLY)
target_sources(quorval_desktop_lib PRIVATE ${QUORVAL_TRUST_INVENTORY_CPP})
set_source_files_properties(${QUORVAL_TRUST_INVENTORY_CPP} PROPERTIES COMPILE_OPTIONS -Wno-overlength-strings)
