# Embedded configuration: identity, windows, content-security policy, permissions, updater, and the
# web interface's assets compiled into the program.
# A layer of its own: it builds on the core alone, and every subsystem may build on it.
set(QUORVAL_CONFIG_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src/config)

file(GLOB QUORVAL_CONFIG_SOURCES CONFIGURE_DEPENDS ${QUORVAL_CONFIG_DIR}/*.cpp)
add_library(quorval_config STATIC ${QUORVAL_CONFIG_SOURCES})
quorval_warnings(quorval_config)
quorval_unity(quorval_config)
target_link_libraries(quorval_config PUBLIC quorval_core)
target_link_libraries(quorval_desktop_lib PUBLIC quorval_config)

# Brotli: the assets are stored compressed, each file on its own.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
target_link_libraries(quorval_config PUBLIC PkgConfig::BROTLI)

# The generator runs only at build time; sanitizers would only slow every build down.
add_executable(quorval_embed_assets ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_assets.cpp)
set_property(TARGET quorval_embed_assets PROPERTY COMPILE_OPTIONS "")
set_property(TARGET quorval_embed_assets PROPERTY LINK_OPTIONS "")
quorval_warnings(quorval_embed_assets)
target_compile_options(quorval_embed_assets PRIVATE -O2)
target_link_libraries(quorval_embed_assets PRIVATE PkgConfig::BROTLI)
set_target_properties(quorval_embed_assets PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

# The web interface's build when it exists, else our own start page. The globs are re-checked on
# every build, so a build of the interface that appears later is picked up without a manual
# reconfigure.
set(QUORVAL_UI_DIST ${CMAKE_CURRENT_SOURCE_DIR}/ui/dist)
file(GLOB_RECURSE QUORVAL_UI_DIST_FILES CONFIGURE_DEPENDS ${QUORVAL_UI_DIST}/*)
if(QUORVAL_UI_DIST_FILES)
  set(QUORVAL_ASSET_ROOT ${QUORVAL_UI_DIST})
  set(QUORVAL_ASSET_ORIGIN quorval-desktop/ui/dist)
  set(QUORVAL_ASSET_FILES ${QUORVAL_UI_DIST_FILES})
else()
  set(QUORVAL_ASSET_ROOT ${QUORVAL_CONFIG_DIR}/startpage)
  set(QUORVAL_ASSET_ORIGIN quorval-desktop/src/config/startpage)
  file(GLOB_RECURSE QUORVAL_ASSET_FILES CONFIGURE_DEPENDS ${QUORVAL_ASSET_ROOT}/*)
endif()

set(QUORVAL_ASSET_TABLE ${CMAKE_CURRENT_BINARY_DIR}/generated/config/embedded_assets_table.cpp)
add_custom_command(
  OUTPUT ${QUORVAL_ASSET_TABLE}
  COMMAND quorval_embed_assets ${QUORVAL_ASSET_ROOT} ${QUORVAL_ASSET_ORIGIN} ${QUORVAL_ASSET_TABLE}
  DEPENDS quorval_embed_assets ${QUORVAL_ASSET_FILES}
  COMMENT "Embedding the web interface from ${QUORVAL_ASSET_ORIGIN}"
  VERBATIM)
target_sources(quorval_config PRIVATE ${QUORVAL_ASSET_TABLE})
# One long literal per file is the fastest form for the compiler; ISO's minimum length is no limit of g++.
set_source_files_properties(${QUORVAL_ASSET_TABLE} PROPERTIES COMPILE_OPTIONS -Wno-overlength-strings)
