# Every package found here is installed by scripts/install-deps.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)            # libgtest-dev, libgmock-dev
find_package(benchmark REQUIRED)        # libbenchmark-dev
find_package(nlohmann_json 3.11 REQUIRED) # nlohmann-json3-dev
find_package(fmt REQUIRED)              # libfmt-dev
find_package(spdlog REQUIRED)           # libspdlog-dev
find_package(CURL REQUIRED)             # libcurl4-openssl-dev
find_package(OpenSSL REQUIRED)          # libssl-dev
find_package(ZLIB REQUIRED)             # zlib1g-dev
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib) # libcpp-httplib-dev
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1) # libsecret-1-dev

