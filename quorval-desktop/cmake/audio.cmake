# The PulseAudio adapter of system audio capture (src/audio/pulse_backend.cpp), the only file that
# includes its headers.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse libpulse-simple)
target_link_libraries(quorval_desktop_lib PUBLIC PkgConfig::PULSE)
