# Libraries of the subsystems, one block per subsystem.
find_package(OpenSSL REQUIRED)
target_link_libraries(halvena_packages PUBLIC OpenSSL::Crypto)  # packages: MD5 and SHA-256 digests
target_link_libraries(halvena_net_http PUBLIC OpenSSL::Crypto fmt::fmt)  # net/http: Digest answers
find_package(Boost REQUIRED)
target_link_libraries(halvena_net_server PUBLIC Boost::headers)  # net/server: Asio and Beast (header-only)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
target_link_libraries(halvena_media PUBLIC PkgConfig::STB)  # media: picture headers (stb_image)
find_package(SQLite3 REQUIRED)
target_link_libraries(halvena_store PUBLIC SQLite::SQLite3)  # store: object stores over SQLite
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED libsecret-1)
# The keychain loads libsecret when it is first used: its declarations, not the library.
add_library(halvena_secret_headers INTERFACE)
target_include_directories(halvena_secret_headers SYSTEM INTERFACE ${LIBSECRET_INCLUDE_DIRS})
target_compile_options(halvena_secret_headers INTERFACE ${LIBSECRET_CFLAGS_OTHER})
target_link_libraries(halvena_net_client PUBLIC CURL::libcurl ZLIB::ZLIB halvena_secret_headers ${CMAKE_DL_LIBS})  # net/client: transfers, gzip, keychain
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
target_link_libraries(halvena_dnssd PUBLIC PkgConfig::AVAHI)  # net/dnssd: announce, browse, resolve
