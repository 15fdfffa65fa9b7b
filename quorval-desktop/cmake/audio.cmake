# The PulseAudio adapter of system audio capture (src/audio/pulse_backend.cpp), the only file that
# includes its headers.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse libpulse-simple)
target_link_libraries(quorval_desktop_lib PUBLIC PkgConfig::PULSE)

# The resampler that takes captured audio to 16 kHz behind an anti-aliasing low-pass: Speex's, the one
# the sound server itself converts with.
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
target_link_libraries(quorval_desktop_lib PUBLIC PkgConfig::SPEEXDSP)
