// Build-time tool: writes a C++ source holding every file below a front-end
// build directory as one brotli stream (22-bit window), and the CSP hash of
// each script module.
//
//   embed_front_end <dist dir> <output .cc>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    std::fprintf(stderr, "embed_front_end: brotli failed\n");
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string script_hash(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_front_end <dist dir> <output .cc>\n");
    return 2;
  }
  const fs::path dist = argv[1];
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());

  std::ostringstream out;
  out << "// Generated at build time from the front end's build output. Do not edit.\n"
      << "#include \"shell/embedded_files.h\"\n\nnamespace norva::shell {\n\nnamespace {\n\n";
  std::vector<std::string> keys;
  std::vector<std::string> hashes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string data = read_all(files[i]);
    const std::string packed = compress(data);
    keys.push_back("/" + fs::relative(files[i], dist).generic_string());
    if (files[i].extension() == ".js" && keys.back().rfind("/assets/", 0) == 0) hashes.push_back(script_hash(data));
    out << "constexpr std::uint8_t kFile" << i << "[] = {";
    for (std::size_t b = 0; b < packed.size(); ++b) {
      if (b % 24 == 0) out << "\n   ";
      out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(packed[b])) << ',';
    }
    out << "\n};\n";
  }
  out << "\nconstexpr EmbeddedFile kFiles[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "    {" << cpp_string(keys[i]) << ", kFile" << i << "},\n";
  }
  out << "};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
  for (const auto& hash : hashes) out << "    " << cpp_string(hash) << ",\n";
  if (hashes.empty()) out << "    \"\",\n";
  out << "};\n\n}  // namespace\n\nconst EmbeddedFileSet& embedded_front_end() {\n"
      << "  static const EmbeddedFileSet set{kFiles, std::span<const std::string_view>(kScriptHashes, "
      << hashes.size() << ")};\n  return set;\n}\n\n}  // namespace norva::shell\n";

  // Only rewrite a changed file, so an unchanged front end rebuilds nothing.
  const std::string text = out.str();
  if (fs::exists(argv[2]) && read_all(argv[2]) == text) return 0;
  std::ofstream(argv[2], std::ios::binary) << text;
  return 0;
}
