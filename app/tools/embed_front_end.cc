// Build-time tool: writes a C++ source holding every file below a front-end
// build directory as built, compressed once with brotli (quality 11, 22-bit
// window) and gzip (level 9) where that makes it smaller, a digest for its
// validator, and the CSP hash of each script module. The server then never
// compresses a file per request.
//
//   embed_front_end <dist dir> <output .cc>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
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

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "embed_front_end: %s\n", why);
  std::exit(1);
}

std::string brotli(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    fail("brotli failed");
  }
  out.resize(size);
  return out;
}

// A gzip member (RFC 1952), as "Content-Encoding: gzip" carries it.
std::string gzip(const std::string& data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    fail("gzip failed");
  }
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) fail("gzip failed");
  out.resize(stream.total_out);
  return out;
}

std::string sha256(const std::string& data) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

std::string script_hash(const std::string& data) {
  const std::string digest = sha256(data);
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char*>(digest.data()),
                                static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// The first 128 bits of the content's SHA-256 in hex: the file's validator.
std::string content_digest(const std::string& data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : sha256(data).substr(0, 16)) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A compressed form is kept only when it saves at least a tenth: images and
// fonts are compressed already, and a form no smaller is never chosen.
bool worth_keeping(const std::string& packed, const std::string& data) {
  return !data.empty() && packed.size() * 10 <= data.size() * 9;
}

void write_array(std::ostringstream& out, const std::string& name, const std::string& bytes) {
  out << "constexpr std::uint8_t " << name << "[] = {";
  for (std::size_t b = 0; b < bytes.size(); ++b) {
    if (b % 24 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[b])) << ',';
  }
  if (bytes.empty()) out << " 0";
  out << "\n};\n";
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

  // The bundler names what it emits under assets/ "<name>-<8 character
  // content hash>.<ext>": such a name never changes its content.
  const std::regex hashed_name(R"(/assets/.+-[A-Za-z0-9_-]{8}\.[A-Za-z0-9]+)");

  std::ostringstream out;
  out << "// Generated at build time from the front end's build output. Do not edit.\n"
      << "#include \"shell/embedded_files.h\"\n\nnamespace norva::shell {\n\nnamespace {\n\n";
  std::vector<std::string> keys;
  std::vector<std::string> entries;
  std::vector<std::string> hashes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string data = read_all(files[i]);
    const std::string key = "/" + fs::relative(files[i], dist).generic_string();
    if (files[i].extension() == ".js" && key.rfind("/assets/", 0) == 0) hashes.push_back(script_hash(data));
    const std::string n = std::to_string(i);
    write_array(out, "kFile" + n, data);
    const std::string packed_br = brotli(data);
    const std::string packed_gz = gzip(data);
    const bool with_br = worth_keeping(packed_br, data);
    const bool with_gz = worth_keeping(packed_gz, data);
    if (with_br) write_array(out, "kBrotli" + n, packed_br);
    if (with_gz) write_array(out, "kGzip" + n, packed_gz);
    const auto span_of = [&](bool present, const std::string& name, std::size_t size) {
      return present ? "std::span<const std::uint8_t>(" + name + ", " + std::to_string(size) + ")"
                     : std::string("{}");
    };
    entries.push_back("    {" + cpp_string(key) + ", " + span_of(true, "kFile" + n, data.size()) + ", " +
                      span_of(with_br, "kBrotli" + n, packed_br.size()) + ", " +
                      span_of(with_gz, "kGzip" + n, packed_gz.size()) + ", " + cpp_string(content_digest(data)) +
                      ", " + (std::regex_match(key, hashed_name) ? "true" : "false") + "},\n");
  }
  out << "\nconstexpr EmbeddedFile kFiles[] = {\n";
  for (const auto& entry : entries) out << entry;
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
