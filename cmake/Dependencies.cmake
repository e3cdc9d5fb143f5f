# Every dependency is a Debian package; nothing is vendored or downloaded at build time.
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(Threads REQUIRED)

if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
if(NOT PELMORAN_FUZZ)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  pkg_check_modules(DESKTOP REQUIRED IMPORTED_TARGET
    gtk+-3.0 webkit2gtk-4.1 libsoup-3.0 ayatana-appindicator3-0.1 libbrotlidec)
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
  # Only to check the vault's cookie database, read only, before WebKit opens it: in a helper of
  # its own, never in the tray.
  pkg_check_modules(SQLITE REQUIRED IMPORTED_TARGET sqlite3)
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
  pkg_check_modules(TSS REQUIRED IMPORTED_TARGET tss2-esys tss2-tctildr tss2-mu)
  pkg_check_modules(JOURNAL REQUIRED IMPORTED_TARGET libsystemd)
  pkg_check_modules(XSS REQUIRED IMPORTED_TARGET x11 xscrnsaver)
endif()
