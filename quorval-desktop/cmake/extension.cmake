# The extension trust inventory: a build input made from the packaged extension release (the
# quorval_make_trust_inventory step below), compiled in as one text. The default in the source tree
# lists no files, so every installed copy counts as incompatible until a release's inventory is given
# (-DQUORVAL_EXTENSION_TRUST_INVENTORY=<file>); the extension status then says the build lacks it.
# A build folder configured before the configuration moved into src/ still holds the old default.
if(QUORVAL_EXTENSION_TRUST_INVENTORY STREQUAL "${CMAKE_CURRENT_SOURCE_DIR}/config/extension_trust_inventory.json")
  unset(QUORVAL_EXTENSION_TRUST_INVENTORY CACHE)
endif()
set(QUORVAL_EXTENSION_TRUST_INVENTORY ${CMAKE_CURRENT_SOURCE_DIR}/src/config/extension_trust_inventory.json
    CACHE FILEPATH "JSON trust inventory of the accepted extension release")
set(QUORVAL_EMBED_TRUST_INVENTORY ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_trust_inventory.cmake)

# quorval_trust_inventory_library(NAME KIND JSON): a library of KIND (STATIC or OBJECT) that defines
# config::extension_trust_inventory_text() from the inventory file JSON, rebuilt when the file changes.
function(quorval_trust_inventory_library name kind json)
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/config/${name}.cpp)
  add_custom_command(
    OUTPUT ${cpp}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${json} -DOUTPUT=${cpp} -P ${QUORVAL_EMBED_TRUST_INVENTORY}
    DEPENDS ${json} ${QUORVAL_EMBED_TRUST_INVENTORY}
    COMMENT "Embedding the extension trust inventory ${json}"
    VERBATIM)
  add_library(${name} ${kind} ${cpp})
  quorval_warnings(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/quorval-desktop/src)
  set_source_files_properties(${cpp} PROPERTIES COMPILE_OPTIONS -Wno-overlength-strings)
endfunction()

# The shipped inventory, outside the library: every program that links the library gets it, unless it
# links an inventory object of its own (tests: the one of tools/fake-extension). That object defines
# the text, so the linker never takes this archive's only member.
quorval_trust_inventory_library(quorval_trust_inventory STATIC ${QUORVAL_EXTENSION_TRUST_INVENTORY})
target_link_libraries(quorval_desktop_lib INTERFACE quorval_trust_inventory)

# The release step: make_trust_inventory <release folder> <output.json> writes the inventory of a
# packaged extension folder.
add_executable(quorval_make_trust_inventory ${CMAKE_CURRENT_SOURCE_DIR}/tools/make_trust_inventory.cpp)
quorval_warnings(quorval_make_trust_inventory)
target_link_libraries(quorval_make_trust_inventory PRIVATE quorval_desktop_lib)
set_target_properties(quorval_make_trust_inventory PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
