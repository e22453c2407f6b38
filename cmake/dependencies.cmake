# Every third-party library comes from Debian's packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(ZLIB REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(EXPAT REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
# FFmpeg: the media library demuxes downloaded videos' audio tracks; the
# speech recognition program decodes and resamples audio.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)

# What every library links (through norva_util); the shared precompiled header
# is built with the same list so that its definitions match.
set(NORVA_BASE_DEPS nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog OpenSSL::SSL OpenSSL::Crypto
    ICU::uc ICU::i18n Boost::url CURL::libcurl PkgConfig::RE2 ZLIB::ZLIB Threads::Threads)

if(NORVA_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(NORVA_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
# Image decoders (JPEG, PNG, WebP, GIF) and the resize/encode helpers of the
# on-device OCR engine.
pkg_check_modules(IMAGE_CODECS REQUIRED IMPORTED_TARGET libjpeg libpng libwebp libgif stb)
