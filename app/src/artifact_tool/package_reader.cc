#include "artifact_tool/package_reader.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include <expat.h>
#include <fmt/format.h>
#include <zip.h>

#include "util/error.h"

namespace norva::artifact_tool {

namespace {

std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

struct ZipPackage::State {
  zip_t* archive = nullptr;
  ~State() {
    if (archive) zip_discard(archive);
  }
};

struct ZipEntryStream::State {
  zip_file_t* file = nullptr;
  std::uint64_t declared = 0;
  std::uint64_t delivered = 0;
  ~State() {
    if (file) zip_fclose(file);
  }
};

ZipPackage::ZipPackage(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipPackage::ZipPackage(ZipPackage&&) noexcept = default;
ZipPackage& ZipPackage::operator=(ZipPackage&&) noexcept = default;
ZipPackage::~ZipPackage() = default;

ZipPackage ZipPackage::open_memory(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    throw Error(text);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    zip_source_free(source);
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    throw Error(text);
  }
  zip_error_fini(&error);
  auto state = std::make_unique<State>();
  state->archive = archive;
  return ZipPackage(std::move(state));
}

ZipPackage ZipPackage::open_fd(int fd) {
  const int copy = ::dup(fd);
  if (copy < 0) throw Error(fmt::format("could not duplicate the file: {}", std::strerror(errno)));
  FILE* stream = ::fdopen(copy, "rb");
  if (!stream) {
    ::close(copy);
    throw Error(fmt::format("could not read the file: {}", std::strerror(errno)));
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(stream, 0, -1, &error);
  if (!source) {
    std::fclose(stream);
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    throw Error(text);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    zip_source_free(source);  // closes the stream
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    throw Error(text);
  }
  zip_error_fini(&error);
  auto state = std::make_unique<State>();
  state->archive = archive;
  return ZipPackage(std::move(state));
}

std::uint64_t ZipPackage::entry_count() const {
  const zip_int64_t count = zip_get_num_entries(state_->archive, 0);
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

ZipEntryInfo ZipPackage::entry(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(state_->archive, index, 0, &st) != 0) {
    throw Error(zip_error_text(zip_get_error(state_->archive)));
  }
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    throw Error(zip_code_text(ZIP_ER_NOPASSWD));
  }
  if ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0)) {
    throw Error(zip_code_text(ZIP_ER_COMPNOTSUPP));
  }
  if (!(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE)) throw Error(zip_code_text(ZIP_ER_INCONS));
  return ZipEntryInfo{st.name, st.size};
}

std::optional<std::uint64_t> ZipPackage::find(const std::string& name) const {
  const zip_int64_t index = zip_name_locate(state_->archive, name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  return static_cast<std::uint64_t>(index);
}

ZipEntryStream ZipPackage::open_entry(std::uint64_t index) const {
  const ZipEntryInfo info = entry(index);
  zip_file_t* file = zip_fopen_index(state_->archive, index, 0);
  if (!file) throw Error(zip_error_text(zip_get_error(state_->archive)));
  auto state = std::make_unique<ZipEntryStream::State>();
  state->file = file;
  state->declared = info.size;
  return ZipEntryStream(std::move(state));
}

ZipEntryStream::ZipEntryStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipEntryStream::ZipEntryStream(ZipEntryStream&&) noexcept = default;
ZipEntryStream::~ZipEntryStream() = default;

std::size_t ZipEntryStream::read(char* buffer, std::size_t size) {
  // One byte beyond the declared size is asked for, so that an entry whose
  // data runs longer than its header said is caught, not silently cut.
  const std::uint64_t left = state_->declared - state_->delivered;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left + 1));
  const zip_int64_t got = zip_fread(state_->file, buffer, want);
  if (got < 0) throw Error(zip_error_text(zip_file_get_error(state_->file)));
  state_->delivered += static_cast<std::uint64_t>(got);
  if (state_->delivered > state_->declared) throw Error("entry data is larger than its declared size");
  return static_cast<std::size_t>(got);
}

std::string_view local_name(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

namespace {

struct ParseState {
  const XmlStreamReader::Handler* handler = nullptr;
  XML_Parser parser = nullptr;
  std::exception_ptr failure;
  bool doctype = false;
  bool stopped = false;
  std::size_t depth = 0;
  XmlStreamReader::Attributes attributes;
};

void stop_with(ParseState& state) { XML_StopParser(state.parser, XML_FALSE); }

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto& state = *static_cast<ParseState*>(data);
  if (++state.depth > XmlStreamReader::kMaxDepth) {
    state.failure = std::make_exception_ptr(XmlTooComplex());
    stop_with(state);
    return;
  }
  if (!state.handler->on_start) return;
  try {
    state.attributes.clear();
    for (int i = 0; attrs[i]; i += 2) state.attributes.emplace_back(attrs[i], attrs[i + 1]);
    if (!state.handler->on_start(name, state.attributes)) {
      state.stopped = true;
      stop_with(state);
    }
  } catch (...) {
    state.failure = std::current_exception();
    stop_with(state);
  }
}

void XMLCALL on_end(void* data, const XML_Char* name) {
  auto& state = *static_cast<ParseState*>(data);
  if (state.depth > 0) --state.depth;
  if (!state.handler->on_end) return;
  try {
    if (!state.handler->on_end(name)) {
      state.stopped = true;
      stop_with(state);
    }
  } catch (...) {
    state.failure = std::current_exception();
    stop_with(state);
  }
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
  auto& state = *static_cast<ParseState*>(data);
  if (!state.handler->on_text) return;
  try {
    state.handler->on_text(std::string_view(text, static_cast<std::size_t>(length)));
  } catch (...) {
    state.failure = std::current_exception();
    stop_with(state);
  }
}

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto& state = *static_cast<ParseState*>(data);
  state.doctype = true;
  stop_with(state);
}

// Follows the markup of an XML text as it arrives, to tell how much of what
// was read ends on a boundary the parser can take without holding anything
// back: the parser rescans an unfinished piece of markup on every later
// call, so a piece must reach it whole. Text (and the body of a CDATA
// section) is taken piecewise. Exact enough for well-formed XML; on any
// other input the parser reports the fault.
class MarkupTracker {
 public:
  static constexpr std::size_t kMaxMarkupBytes = XmlStreamReader::kMaxMarkupBytes;

  // Follows bytes [from, text.size()).
  void scan(std::string_view text, std::size_t from) {
    std::size_t at = from;
    while (at < text.size()) {
      if (state_ == State::kText) {
        at = next_markup(text, at);
        if (at == std::string_view::npos) break;
        start_ = at;
        state_ = text[at] == '<' ? State::kOpen : State::kReference;
        ++at;
        continue;
      }
      if ((state_ == State::kTag || state_ == State::kDeclaration) && quote_ == 0) {
        // Most of a worksheet is tags: skip to the next byte that matters.
        while (at < text.size() && !is_tag_stop(text[at])) ++at;
        if (at == text.size()) break;
      } else if (state_ == State::kTag && quote_ != 0) {
        at = text.find(quote_, at);
        if (at == std::string_view::npos) break;
      }
      if (state_ != State::kCdata && at - start_ >= kMaxMarkupBytes) throw XmlMarkupTooLong(kind());
      if (step(text[at])) ++at;
    }
    if (ready(text.size()) < text.size() && text.size() - start_ > kMaxMarkupBytes) throw XmlMarkupTooLong(kind());
  }

  // How many of the bytes followed so far the parser can take now.
  std::size_t ready(std::size_t followed) const {
    return state_ == State::kText || state_ == State::kCdata ? followed : start_;
  }
  // The first `count` bytes went to the parser.
  void consumed(std::size_t count) { start_ = start_ >= count ? start_ - count : 0; }

  // What the unfinished piece of markup is, for the bound's message.
  std::string_view kind() const {
    switch (state_) {
      case State::kComment: return "comment";
      case State::kInstruction: return "processing instruction";
      case State::kDeclaration: return "declaration";
      case State::kReference: return "reference";
      case State::kTag: return quote_ != 0 ? "attribute value" : "tag";
      default: return "tag";
    }
  }

 private:
  enum class State { kText, kReference, kOpen, kBang, kComment, kInstruction, kTag, kDeclaration, kCdata };

  // The first '<' or '&' from `at`: two memchr scans, which run far faster
  // than a byte loop over long text.
  static std::size_t next_markup(std::string_view text, std::size_t at) {
    const char* begin = text.data() + at;
    const std::size_t size = text.size() - at;
    const auto* open = static_cast<const char*>(std::memchr(begin, '<', size));
    const std::size_t until = open ? static_cast<std::size_t>(open - begin) : size;
    const auto* reference = static_cast<const char*>(std::memchr(begin, '&', until));
    if (reference) return at + static_cast<std::size_t>(reference - begin);
    return open ? at + until : std::string_view::npos;
  }
  static bool is_tag_stop(char c) { return c == '"' || c == '\'' || c == '>'; }

  // Follows one byte of markup; false when the byte starts the state it
  // moved to and must be followed again there.
  bool step(char c) {
    switch (state_) {
      case State::kText: break;
      case State::kReference:
        if (c == ';') state_ = State::kText;
        if (c == '<') state_ = State::kText;  // not a reference: the parser says so
        return c != '<';
      case State::kOpen:
        matched_ = 0;
        quote_ = 0;
        question_ = false;
        if (c == '!') {
          state_ = State::kBang;
        } else if (c == '?') {
          state_ = State::kInstruction;
        } else {
          state_ = State::kTag;
          return false;
        }
        break;
      case State::kBang: {
        // "<!--" opens a comment, "<![CDATA[" a CDATA section; anything else
        // is a declaration.
        constexpr std::string_view kComment = "--", kCdata = "[CDATA[";
        const bool comment = matched_ < kComment.size() && kComment[matched_] == c;
        const bool cdata = matched_ < kCdata.size() && kCdata[matched_] == c;
        ++matched_;
        if (comment && matched_ == kComment.size()) {
          state_ = State::kComment;
          dashes_ = 0;
        } else if (cdata && matched_ == kCdata.size()) {
          state_ = State::kCdata;
          brackets_ = 0;
        } else if (!comment && !cdata) {
          state_ = State::kDeclaration;
          return false;
        }
        break;
      }
      case State::kComment:
        if (c == '>' && dashes_ >= 2) state_ = State::kText;
        dashes_ = c == '-' ? dashes_ + 1 : 0;
        break;
      case State::kInstruction:
        if (c == '>' && question_) state_ = State::kText;
        question_ = c == '?';
        break;
      case State::kTag:
      case State::kDeclaration:
        if (quote_ != 0) {
          if (c == quote_) quote_ = 0;
        } else if (c == '"' || c == '\'') {
          quote_ = c;
        } else if (c == '>') {
          state_ = State::kText;
        }
        break;
      case State::kCdata:
        if (c == '>' && brackets_ >= 2) state_ = State::kText;
        brackets_ = c == ']' ? brackets_ + 1 : 0;
        break;
    }
    return true;
  }

  State state_ = State::kText;
  std::size_t start_ = 0;  // where the unfinished markup begins
  std::size_t matched_ = 0;
  std::size_t dashes_ = 0;
  std::size_t brackets_ = 0;
  bool question_ = false;
  char quote_ = 0;
};

}  // namespace

void XmlStreamReader::read(ZipEntryStream& stream, const Handler& handler, std::stop_token stop) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                                       XML_ParserFree);
  if (!parser) throw Error("could not create an XML parser");
  ParseState state;
  state.handler = &handler;
  state.parser = parser.get();
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // Bytes read and not yet parsed: at most one unfinished piece of markup
  // and one read. The buffer grows with the piece and is never zeroed.
  std::size_t capacity = 2 * kBufferSize;
  std::unique_ptr<char[]> buffer(new char[capacity]);
  std::size_t held = 0;
  MarkupTracker markup;
  for (;;) {
    if (stop.stop_requested()) throw Cancelled("workbook reading cancelled");
    if (capacity - held < kBufferSize) {
      std::unique_ptr<char[]> grown(new char[capacity * 2]);
      std::memcpy(grown.get(), buffer.get(), held);
      buffer = std::move(grown);
      capacity *= 2;
    }
    const std::size_t followed = held;
    const std::size_t got = stream.read(buffer.get() + followed, kBufferSize);
    held += got;
    const bool last = got == 0;
    const std::string_view pending(buffer.get(), held);
    markup.scan(pending, followed);
    const std::size_t ready = last ? held : markup.ready(held);
    if (ready > 0 || last) {
      if (XML_Parse(parser.get(), buffer.get(), static_cast<int>(ready), last) == XML_STATUS_ERROR) {
        if (state.failure) std::rethrow_exception(state.failure);
        if (state.doctype) throw Error("document type declarations are not allowed");
        if (state.stopped) return;
        throw Error(fmt::format("{} at line {}, column {}", XML_ErrorString(XML_GetErrorCode(parser.get())),
                                XML_GetCurrentLineNumber(parser.get()), XML_GetCurrentColumnNumber(parser.get())));
      }
      std::memmove(buffer.get(), buffer.get() + ready, held - ready);
      held -= ready;
      markup.consumed(ready);
    }
    if (last) return;
  }
}

}  // namespace norva::artifact_tool
