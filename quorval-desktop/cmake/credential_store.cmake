# The Secret Service adapter of the credential store (src/core/credential_store_secret.cpp).
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# PRIVATE: only the adapter sees the headers; a static library still passes the link on.
target_link_libraries(quorval_core PRIVATE PkgConfig::LIBSECRET)
