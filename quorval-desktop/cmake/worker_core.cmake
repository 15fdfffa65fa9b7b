# The device worker's ledger is a SQLite database.
pkg_check_modules(WORKER_SQLITE REQUIRED IMPORTED_TARGET sqlite3)
target_link_libraries(quorval_desktop_lib PUBLIC PkgConfig::WORKER_SQLITE)
