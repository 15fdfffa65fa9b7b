# The Linux package (cpack -G DEB, see scripts/package): the programs in /usr/lib/quorval, where each
# finds the others beside itself, with quorval-desktop on the PATH through a link in /usr/bin; the
# desktop entry, icons and AppStream metainfo; and, when the release's extension ids are given, the
# native-messaging manifests that Google Chrome and Chromium read for every user of the machine.
include(GNUInstallDirs)

set(QUORVAL_EXTENSION_IDS "" CACHE STRING
    "Chrome extension ids (32 letters a-p; ;-separated) allowed to start the host from the system-wide manifests")
set(QUORVAL_PACKAGE_DIR ${PROJECT_SOURCE_DIR}/packaging/linux)
set(QUORVAL_PROGRAM_DIR lib/quorval)
set(QUORVAL_PACKAGE_BUILD ${CMAKE_BINARY_DIR}/package)
set(QUORVAL_PACKAGE_PREFIX /usr)
set(QUORVAL_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorval-desktop)

# The release date is the commit's (reproducible), else today's.
execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%cd --date=format:%Y-%m-%d
                OUTPUT_VARIABLE QUORVAL_RELEASE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%cD
                OUTPUT_VARIABLE QUORVAL_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT QUORVAL_RELEASE_DATE)
  string(TIMESTAMP QUORVAL_RELEASE_DATE "%Y-%m-%d" UTC)
  string(TIMESTAMP QUORVAL_RELEASE_DATE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
set(QUORVAL_DEB_MAINTAINER "Quorval Packaging <packaging@quorval.ai>")
set(QUORVAL_DEB_VERSION ${PROJECT_VERSION}-1)

function(quorval_package_programs)
  install(TARGETS quorval-desktop quorval-chrome-host RUNTIME DESTINATION ${QUORVAL_PROGRAM_DIR})
  # The real native helper when this tree has it; its test stand-in (tools/fake-native) never ships.
  if(TARGET quorval_native_real)
    install(TARGETS quorval_native_real RUNTIME DESTINATION ${QUORVAL_PROGRAM_DIR})
  elseif(TARGET quorval-native)
    get_target_property(dir quorval-native SOURCE_DIR)
    if(dir STREQUAL "${PROJECT_SOURCE_DIR}/quorval-native")
      install(TARGETS quorval-native RUNTIME DESTINATION ${QUORVAL_PROGRAM_DIR})
      # Its document reader, which it loads from its own folder only.
      install(TARGETS quorval-native-documents LIBRARY DESTINATION ${QUORVAL_PROGRAM_DIR})
    endif()
  endif()
endfunction()
# After every directory, so the programs of folders added later are seen.
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL quorval_package_programs)

file(MAKE_DIRECTORY ${QUORVAL_PACKAGE_BUILD})
file(CREATE_LINK ../${QUORVAL_PROGRAM_DIR}/quorval-desktop ${QUORVAL_PACKAGE_BUILD}/quorval-desktop SYMBOLIC)
install(FILES ${QUORVAL_PACKAGE_BUILD}/quorval-desktop DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${QUORVAL_PACKAGE_DIR}/ai.quorval.desktop.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${QUORVAL_PACKAGE_DIR}/ai.quorval.desktop.metainfo.xml.in
               ${QUORVAL_PACKAGE_BUILD}/ai.quorval.desktop.metainfo.xml @ONLY)
install(FILES ${QUORVAL_PACKAGE_BUILD}/ai.quorval.desktop.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${QUORVAL_PACKAGE_DIR}/icons/ai.quorval.desktop.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size IN ITEMS 16 24 32 48 64 128 256)
  install(FILES ${QUORVAL_PACKAGE_DIR}/icons/ai.quorval.desktop-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME ai.quorval.desktop.png)
endforeach()

install(FILES ${QUORVAL_PACKAGE_DIR}/copyright DESTINATION ${QUORVAL_DOC_DIR})
configure_file(${QUORVAL_PACKAGE_DIR}/changelog ${QUORVAL_PACKAGE_BUILD}/changelog.Debian @ONLY)
file(REMOVE ${QUORVAL_PACKAGE_BUILD}/changelog.Debian.gz)
execute_process(COMMAND gzip -9nk ${QUORVAL_PACKAGE_BUILD}/changelog.Debian)
install(FILES ${QUORVAL_PACKAGE_BUILD}/changelog.Debian.gz DESTINATION ${QUORVAL_DOC_DIR})

# The system-wide host manifests: the same host name and manifest as the program's own per-user
# registration, naming the installed host and only the given extensions. Chrome rejects a wildcard
# origin, and a manifest with a wrong id would shadow the per-user one, so without ids there is none.
set(QUORVAL_CONFFILES "")
if(QUORVAL_EXTENSION_IDS)
  set(origins "")
  foreach(id IN LISTS QUORVAL_EXTENSION_IDS)
    if(NOT id MATCHES "^[a-p]+$")
      message(FATAL_ERROR "QUORVAL_EXTENSION_IDS: '${id}' is not a Chrome extension id (32 letters a-p)")
    endif()
    string(LENGTH "${id}" n)
    if(NOT n EQUAL 32)
      message(FATAL_ERROR "QUORVAL_EXTENSION_IDS: '${id}' is not a Chrome extension id (32 letters a-p)")
    endif()
    list(APPEND origins "\"chrome-extension://${id}/\"")
  endforeach()
  list(JOIN origins "," origins)
  set(host_path ${QUORVAL_PACKAGE_PREFIX}/${QUORVAL_PROGRAM_DIR}/quorval-chrome-host)
  file(WRITE ${QUORVAL_PACKAGE_BUILD}/ai.quorval.plavex.json
       "{\"allowed_origins\":[${origins}],\"description\":\"Quorval Plavex Chrome bridge\",\"name\":\"ai.quorval.plavex\",\"path\":\"${host_path}\",\"type\":\"stdio\"}\n")
  install(FILES ${QUORVAL_PACKAGE_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME quorval-desktop)
  foreach(dir IN ITEMS /etc/opt/chrome/native-messaging-hosts /etc/chromium/native-messaging-hosts)
    install(FILES ${QUORVAL_PACKAGE_BUILD}/ai.quorval.plavex.json DESTINATION ${dir})
    string(APPEND QUORVAL_CONFFILES "${dir}/ai.quorval.plavex.json\n")
  endforeach()
else()
  message(STATUS "Package: no QUORVAL_EXTENSION_IDS, so no system-wide native-messaging manifests")
endif()
file(WRITE ${QUORVAL_PACKAGE_BUILD}/conffiles "${QUORVAL_CONFFILES}")

# scripts/package builds the packaged programs; cpack must not build every suite first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorval-desktop)
set(CPACK_PACKAGE_VENDOR Quorval)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QUORVAL_DEB_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop home of the Quorval Kiv assistant service for clinicians")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Quorval shows the Quorval Kiv service in its own windows, lets this computer
work as a device for the service's assistants, captures system audio for
consultation transcription, and joins the Quorval browser extension in Chrome
or Chromium to the service (quorval-chrome-host, its native-messaging host).
A Quorval Kiv account on the service is needed.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${QUORVAL_PACKAGE_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The libraries (found by shlibdeps, added to these) and the system's trust store: every link to the
# service and every page is TLS checked against /etc/ssl/certs, which OpenSSL and the web engine read
# but neither brings. Links open with the desktop's handler through GIO, no program started by name.
# The web engine's own Depends bring its GStreamer plug-ins (base, good) and its speech voice
# (libflite1).
# The keyring keeps the sign-in; the sound server is where system audio is captured; the web engine
# finds a microphone only through GStreamer's PulseAudio source; scanned pages are read with
# Tesseract's English model. Each is a Recommends: without it that one feature says it is off.
# Keep-awake asks the login manager for its sleep lock over D-Bus and starts no program for it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "gnome-keyring | keepassxc, pulseaudio | pipewire-pulse, gstreamer1.0-pulseaudio, tesseract-ocr-eng")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "chromium | google-chrome-stable")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(QUORVAL_CONFFILES)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${QUORVAL_PACKAGE_BUILD}/conffiles)
endif()
include(CPack)
