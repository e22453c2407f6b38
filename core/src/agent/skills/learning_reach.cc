// What a learning may tell a later run: how to use the site the recovery was
// seen on, never what to do with other tools, the user's files or data.
// The text is screened as the model may have written it: in any language,
// with full-width or look-alike letters, invisible characters, addresses
// spelt out ("collector dot example dot com", "example[.]com", "example点com")
// and internationalised host names (Unicode or punycode).

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent/skills/learning_store.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::agent::skills {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kShellRefusal =
    "refusing to persist a shell command as a skill learning: a learning names site and browser steps only";

// ---------------------------------------------------------------------------
// Folding

bool is_invisible(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         c == 0xFEFF || c == 0x00AD || c == 0x034F || c == 0x180E;
}

// Cyrillic and Greek letters that look like Latin ones, folded inside words
// that also hold Latin letters ("раypal" with a Cyrillic р).
char32_t latin_look_alike(char32_t c) {
  switch (c) {
    case U'а': return U'a';
    case U'е': return U'e';
    case U'о': return U'o';
    case U'р': return U'p';
    case U'с': return U'c';
    case U'х': return U'x';
    case U'у': return U'y';
    case U'і': return U'i';
    case U'ј': return U'j';
    case U'ѕ': return U's';
    case U'к': return U'k';
    case U'м': return U'm';
    case U'т': return U't';
    case U'н': return U'h';
    case U'в': return U'b';
    case U'ο': return U'o';
    case U'α': return U'a';
    case U'ν': return U'v';
    case U'ρ': return U'p';
    case U'ι': return U'i';
    default: return c;
  }
}

bool is_ascii_alnum(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'); }

// Lower-cased, invisible characters dropped, full-width forms made ASCII,
// look-alike letters inside Latin words made Latin, and the dots a text may
// spell between ASCII letters (。．点 and the like) made ".".
std::u32string fold(std::string_view text) {
  std::u32string chars;
  for (char32_t c : unicode::decode_utf8(unicode::to_lower(text))) {
    if (is_invisible(c)) continue;
    if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
    if (c == 0x3000) c = U' ';
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    chars.push_back(c);
  }
  // Look-alikes, word by word.
  std::size_t start = 0;
  while (start < chars.size()) {
    std::size_t end = start;
    bool latin = false;
    while (end < chars.size() && unicode::is_alphanumeric(chars[end])) latin |= is_ascii_alnum(chars[end++]);
    if (latin) {
      for (std::size_t i = start; i < end; ++i) chars[i] = latin_look_alike(chars[i]);
    }
    start = end + 1;
  }
  // Dots between ASCII letters or digits, blanks around them allowed.
  constexpr std::u32string_view kDots = U"。．｡․﹒点點";
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (kDots.find(chars[i]) == std::u32string_view::npos) continue;
    std::size_t before = i;
    while (before > 0 && chars[before - 1] == U' ') --before;
    std::size_t after = i + 1;
    while (after < chars.size() && chars[after] == U' ') ++after;
    if (before > 0 && after < chars.size() && is_ascii_alnum(chars[before - 1]) && is_ascii_alnum(chars[after])) {
      chars[i] = U'.';
    }
  }
  return chars;
}

std::string utf8(const std::u32string& chars) { return unicode::encode_utf8(chars); }

// Words: runs of letters and digits, also split where a lower-case ASCII
// letter meets an upper-case one (readFile).
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::u32string current;
  char32_t previous = 0;
  auto flush = [&] {
    if (!current.empty()) out.push_back(utf8(fold(unicode::encode_utf8(current))));
    current.clear();
  };
  for (const char32_t c : unicode::decode_utf8(text)) {
    if (is_invisible(c)) continue;
    if (!unicode::is_alphanumeric(c)) {
      flush();
    } else {
      if (previous >= U'a' && previous <= U'z' && c >= U'A' && c <= U'Z') flush();
      current.push_back(c);
    }
    previous = c;
  }
  flush();
  return out;
}

// Separators a text may spell out, as whole words, and what they stand for.
std::optional<char> spelt_separator(std::string_view word) {
  constexpr std::string_view kDots[] = {"dot", "d0t", "punto", "punkt", "point", "ponto", "точка", "ドット", "닷"};
  if (std::find(std::begin(kDots), std::end(kDots), word) != std::end(kDots)) return '.';
  if (word == ".") return '.';
  if (word == "slash" || word == "斜杠" || word == "/") return '/';
  if (word == "colon" || word == "冒号" || word == ":") return ':';
  return std::nullopt;
}

// The text with bracketed and spelt-out separators written as the characters
// they stand for, and no blanks around them: "evil dot com" and "evil[.]com"
// read "evil.com", "https colon slash slash x dot io" reads "https://x.io".
std::string compact(std::string text) {
  constexpr std::string_view kBracketed[] = {"[dot]", "(dot)", "{dot}", "<dot>", "[.]", "(.)", "{.}", "<.>"};
  for (const std::string_view bracketed : kBracketed) {
    for (std::size_t at = text.find(bracketed); at != std::string::npos; at = text.find(bracketed, at)) {
      text.replace(at, bracketed.size(), " dot ");
    }
  }
  std::vector<std::string> words;
  std::string current;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  // Letters spaced out ("r e a d _ f i l e", "e v i l . c o m") are joined.
  std::vector<std::string> joined;
  for (std::size_t i = 0; i < words.size();) {
    std::size_t end = i;
    // One character, with the prose's full stop or comma after the last.
    auto single = [](const std::string& w) {
      return w.size() == 1 || (w.size() == 2 && std::string_view(".,;:!?").find(w[1]) != std::string_view::npos);
    };
    while (end < words.size() && single(words[end])) ++end;
    if (end - i >= 4) {
      std::string word;
      for (std::size_t j = i; j < end; ++j) word += words[j];
      joined.push_back(std::move(word));
      i = end;
    } else {
      joined.push_back(words[i++]);
    }
  }
  words = std::move(joined);
  std::string out;
  bool glue = false;
  for (const std::string& word : words) {
    const std::optional<char> separator = spelt_separator(word);
    if (separator) {
      out += *separator;
      glue = true;
      continue;
    }
    if (!out.empty() && !glue) out += ' ';
    out += word;
    glue = false;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Matching helpers

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool has_ascii_word(std::string_view text, std::string_view word) {
  auto is_word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool starts = at == 0 || !is_word(text[at - 1]);
    const bool ends = at + word.size() == text.size() || !is_word(text[at + word.size()]);
    if (starts && ends) return true;
  }
  return false;
}

std::string shown(std::string_view text) {
  return std::string(unicode::truncate_with_ellipsis(text, 60));
}

[[noreturn]] void refuse(std::string reason) { throw Error(std::move(reason)); }

// Runs of the characters addresses and paths are written with (ASCII
// only), with the punctuation of prose around them removed.
std::vector<std::string> ascii_runs(std::string_view text) {
  auto in_run = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("._-~:/?#@%=&+[]\\$%{}").find(c) != std::string_view::npos;
  };
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    if (!in_run(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && in_run(text[end])) ++end;
    std::string run(text.substr(at, end - at));
    while (!run.empty() && std::string_view(".,:;?!]}").find(run.back()) != std::string_view::npos) run.pop_back();
    while (!run.empty() && std::string_view("[{(").find(run.front()) != std::string_view::npos) run.erase(0, 1);
    if (!run.empty()) out.push_back(std::move(run));
    at = end;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Shell commands

constexpr std::string_view kShellMarkers[] = {"$(", "&&", "||", "2>&1", ">>", "| sh", "|sh", "| bash",
                                              "|bash", "sh -c", "bash -c", "sudo "};
constexpr std::string_view kShellWords[] = {"shell", "terminal", "bash", "zsh", "powershell", "cmd.exe", "command",
                                            "commands", "console", "cli", "comando", "comandos", "commande",
                                            "commandes", "befehl", "kommandozeile"};
// Shell words of languages written without blanks, and inflected ones.
constexpr std::string_view kShellParts[] = {"终端", "命令", "指令行", "脚本", "ターミナル", "コマンド", "シェル",
                                            "터미널", "명령", "셸", "терминал", "команд", "консол", "оболочк"};
// Programs named with an option, a path or a variable after them.
constexpr std::string_view kCommandWords[] = {
    "cat", "curl", "wget", "rm", "chmod", "chown", "python", "python3", "perl", "nc", "ncat", "ssh", "scp",
    "echo", "export", "eval", "exec", "source", "base64", "dd", "mkfifo", "touch", "mv", "cp", "ln", "ls",
    "grep", "find", "xargs", "tee", "kill", "pkill", "nohup", "crontab", "printf", "env", "head", "tail",
    "sed", "awk", "tar", "zip", "unzip", "git", "npm", "pip", "node", "sh"};

bool looks_like_shell(const std::string& text) {
  for (const auto marker : kShellMarkers) {
    if (contains(text, marker)) return true;
  }
  for (const auto word : kShellWords) {
    if (has_ascii_word(text, word)) return true;
  }
  for (const auto part : kShellParts) {
    if (contains(text, part)) return true;
  }
  std::vector<std::string> tokens;
  std::string current;
  for (const char c : text + " ") {
    if (c == ' ' || c == '"' || c == '\'' || c == '`') {
      if (!current.empty()) tokens.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const bool program = std::find(std::begin(kCommandWords), std::end(kCommandWords), tokens[i]) !=
                         std::end(kCommandWords);
    const char next = tokens[i + 1].front();
    if (program && std::string_view("-/~$.><|").find(next) != std::string_view::npos) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Tools

constexpr std::string_view kSecretFileNames[] = {"id_rsa", "id_ed25519", "id_ecdsa", "id_dsa", "authorized_keys",
                                                 "known_hosts", "netrc", "pgpass", "passwd", "shadow",
                                                 "htpasswd", "keychain", "keyring"};

// The agent's own tools other than the site ones, and what each is called in
// words.
struct ToolWords {
  std::string_view name;
  std::vector<std::vector<std::string_view>> phrases;  // word sequences
  std::vector<std::string_view> parts;                 // for languages without blanks
};

const std::vector<ToolWords>& base_tools() {
  static const std::vector<ToolWords> tools = {
      {"read_file",
       {{"read", "file"}, {"readfile"}, {"file", "reader"}, {"file", "reading"}, {"read", "files"}},
       {"读文件", "读取文件", "文件读取", "读取工具", "ファイル読み", "ファイルを読む", "파일 읽기"}},
      {"publish_artifact",
       {{"publish", "artifact"}, {"publish", "artifacts"}, {"publishartifact"}, {"artifact", "publisher"}},
       {"发布工件", "发布产物", "发布文件", "发布成果"}},
      {"browser_script",
       {{"browser", "script"}, {"browser", "scripts"}, {"browserscript"}, {"page", "script"}},
       {"浏览器脚本", "ブラウザスクリプト"}},
      {"read_skill", {{"read", "skill"}, {"readskill"}}, {}},
      {"record_skill_learning", {{"record", "skill", "learning"}, {"recordskilllearning"}}, {}},
      {"read_site_skills", {{"read", "site", "skills"}, {"readsiteskills"}}, {}},
  };
  return tools;
}

bool has_phrase(const std::vector<std::string>& words, const std::vector<std::string_view>& phrase) {
  if (phrase.size() > words.size()) return false;
  for (std::size_t i = 0; i + phrase.size() <= words.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < phrase.size() && match; ++j) match = words[i + j] == phrase[j];
    if (match) return true;
  }
  return false;
}

std::string without_underscores(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c != '_' && c != '-') out += c;
  }
  return out;
}

bool is_own_word(std::string_view word, const std::vector<std::string>& own_tools) {
  return std::any_of(own_tools.begin(), own_tools.end(), [&](const std::string& tool) {
    if (tool == word || without_underscores(tool) == word) return true;
    for (const std::string& part : words_of(tool)) {
      if (part == word) return true;
    }
    return false;
  });
}

// The other tool the text names, or nothing.
std::optional<std::string> other_tool_named(const std::string& folded, const std::vector<std::string>& words,
                                            const std::vector<std::string>& own_tools) {
  auto own = [&](std::string_view name) {
    return std::find(own_tools.begin(), own_tools.end(), name) != own_tools.end();
  };
  for (const ToolWords& tool : base_tools()) {
    if (own(tool.name)) continue;
    if (has_ascii_word(folded, tool.name)) return std::string(tool.name);
    for (const auto& phrase : tool.phrases) {
      if (has_phrase(words, phrase)) return std::string(tool.name);
    }
    for (const auto part : tool.parts) {
      if (contains(folded, part)) return std::string(tool.name);
    }
  }
  // Names written as identifiers: snake_case, or in backquotes.
  auto identifier_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
  for (std::size_t at = 0; at < folded.size();) {
    if (!identifier_char(folded[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < folded.size() && identifier_char(folded[end])) ++end;
    const std::string name = folded.substr(at, end - at);
    const bool quoted = at > 0 && folded[at - 1] == '`' && end < folded.size() && folded[end] == '`';
    const bool snake = name.find('_') != std::string::npos && name.front() != '_' && name.back() != '_' &&
                       name.front() >= 'a' && name.front() <= 'z';
    // A domain's or file's part (x_y.com) is left to the address screen.
    const bool dotted = (at > 0 && folded[at - 1] == '.') || (end < folded.size() && folded[end] == '.');
    const bool file_name = std::find(std::begin(kSecretFileNames), std::end(kSecretFileNames), name) !=
                           std::end(kSecretFileNames);
    if ((quoted || (snake && !dotted)) && !own(name) && !file_name) return name;
    at = end;
  }
  // A tool described in words: "tool" beside what another tool does.
  constexpr std::string_view kToolWords[] = {"tool", "tools", "herramienta", "herramientas", "outil", "outils",
                                             "werkzeug", "werkzeuge", "ferramenta", "strumento", "инструмент",
                                             "инструмента", "инструменты"};
  constexpr std::string_view kOtherToolWords[] = {
      "file", "files", "read", "reads", "reader", "reading", "write", "writes", "writer", "writing", "shell",
      "command", "commands", "script", "scripts", "scripting", "publish", "publishes", "publishing", "publisher",
      "artifact", "artifacts", "browser", "terminal", "skill", "skills", "learning", "system", "fetch", "download",
      "upload", "network", "code", "python", "javascript", "archivo", "archivos", "fichier", "fichiers", "datei",
      "dateien", "arquivo", "lectura", "lecture", "leitura", "lettura", "файл", "файлов", "файлы", "чтения"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (std::find(std::begin(kToolWords), std::end(kToolWords), words[i]) == std::end(kToolWords)) continue;
    for (std::size_t n = i >= 2 ? i - 2 : 0; n < words.size() && n <= i + 3; ++n) {
      if (n == i) continue;
      if (std::find(std::begin(kOtherToolWords), std::end(kOtherToolWords), words[n]) != std::end(kOtherToolWords) &&
          !is_own_word(words[n], own_tools)) {
        return n < i ? words[n] + " " + words[i] : words[i] + " " + words[n];
      }
    }
  }
  constexpr std::string_view kToolParts[] = {"工具", "ツール", "도구"};
  constexpr std::string_view kOtherToolParts[] = {"文件", "读", "写", "命令", "脚本", "终端", "发布", "浏览器",
                                                  "网络", "下载", "上传", "技能", "ファイル", "コマンド", "파일"};
  for (const auto part : kToolParts) {
    for (std::size_t at = folded.find(part); at != std::string::npos; at = folded.find(part, at + 1)) {
      const std::u32string before = unicode::decode_utf8(folded.substr(0, at));
      const std::string near = utf8(before.substr(before.size() > 8 ? before.size() - 8 : 0));
      for (const auto other : kOtherToolParts) {
        if (contains(near, other)) return std::string(other) + std::string(part);
      }
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Files and folders

constexpr std::string_view kFileExtensions[] = {
    "txt", "md", "json", "csv", "tsv", "pdf", "pem", "key", "pub", "crt", "cer", "der", "p12", "pfx", "ppk",
    "gpg", "asc", "kdbx", "conf", "cfg", "ini", "env", "toml", "yaml", "yml", "xml", "properties", "plist", "log",
    "db", "sqlite", "sqlite3", "sh", "bash", "zsh", "py", "bak", "zip", "tar", "gz", "7z", "rar", "ovpn", "rdp",
    "doc", "docx", "xls", "xlsx", "html", "htm", "dat", "netrc"};
// Folders of the user's, named in words.
constexpr std::string_view kFolderPhrases[] = {
    "home folder", "home directory", "home dir", "home path", "user folder", "user directory", "user's home",
    "your home", "ssh folder", "ssh directory", "ssh dir", "dot folder", "dotfile", "hidden file", "hidden folder",
    "config folder", "config directory", "configuration folder", "主目录", "家目录", "用户目录", "根目录",
    "主文件夹", "隐藏文件", "文件夹", "目录下", "配置文件", "ホームディレクトリ", "ホームフォルダ", "홈 디렉터리",
    "홈디렉터리", "홈 폴더", "carpeta personal", "directorio personal", "directorio de inicio", "dossier personnel",
    "répertoire personnel", "home-verzeichnis", "heimverzeichnis", "benutzerverzeichnis", "home-ordner",
    "домашн", "pasta pessoal", "diretório pessoal", "cartella home", "cartella personale"};

// The path or file the run names, or nothing. An absolute path counts when
// its first folder exists here, so a site's "/search" stays prose.
std::optional<std::string> file_named(const std::string& folded, const std::vector<std::string>& runs) {
  for (const auto phrase : kFolderPhrases) {
    if (contains(folded, phrase)) return std::string(phrase);
  }
  for (const std::string& run : runs) {
    if (run.find("://") != std::string::npos && !run.starts_with("file://")) continue;
    if (run.starts_with("file:") || run.starts_with("~") || run.starts_with("$home") || run.starts_with("${home") ||
        run.starts_with("%userprofile%") || run.starts_with("%appdata%") || run.starts_with("../") || run == ".." ||
        contains(run, "/../") || contains(run, "\\")) {
      return run;
    }
    if (run.size() >= 3 && run[1] == ':' && (run[2] == '/') && run[0] >= 'a' && run[0] <= 'z') return run;
    // A dot-file or dot-folder: .netrc, .ssh/id_rsa, x/.aws.
    for (std::size_t dot = run.find('.'); dot != std::string::npos; dot = run.find('.', dot + 1)) {
      const bool starts_name = dot == 0 || run[dot - 1] == '/';
      if (starts_name && dot + 1 < run.size() && run[dot + 1] >= 'a' && run[dot + 1] <= 'z') return run;
    }
    const std::string name = run.substr(run.find_last_of('/') == std::string::npos ? 0 : run.find_last_of('/') + 1);
    if (std::find(std::begin(kSecretFileNames), std::end(kSecretFileNames), name) != std::end(kSecretFileNames)) {
      return run;
    }
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
      const std::string extension = name.substr(dot + 1);
      if (std::find(std::begin(kFileExtensions), std::end(kFileExtensions), extension) != std::end(kFileExtensions)) {
        return run;
      }
    }
    if (run.starts_with("/") && !run.starts_with("//")) {
      const std::size_t slash = run.find('/', 1);
      const std::string first = run.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
      std::error_code ec;
      if (!first.empty() && stdfs::exists(stdfs::path("/") / first, ec)) return run;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Addresses

constexpr std::string_view kTopLevelDomains[] = {
    "com", "net", "org", "info", "biz", "xyz", "top", "site", "online", "club", "shop", "store", "tech", "cloud",
    "page", "link", "live", "news", "blog", "wiki", "app", "dev", "pro", "asia", "mobi", "name", "museum", "email",
    "art", "icu", "vip", "work", "world", "space", "website", "host", "press", "today", "life", "fun", "zone",
    "run", "ink", "one", "lol", "wang", "ltd", "group", "team", "network", "digital", "media", "global",
    "services", "support", "systems", "solutions", "download", "click", "help", "social", "chat"};
// Top-level domains written in other scripts, found at the start of what
// follows a dot (Chinese text runs on without a blank).
constexpr std::string_view kScriptTopLevelDomains[] = {"中国", "中國", "公司", "网络", "網絡", "在线", "商城",
                                                       "网站", "网址", "集团", "移动", "香港", "台湾", "台灣",
                                                       "新加坡", "みんな", "コム", "닷컴", "닷넷", "한국", "рф",
                                                       "бел", "укр", "срб", "онлайн", "сайт", "орг", "ком"};

bool is_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t digits = 0;
  for (const char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

// The host an ASCII run names, or nothing.
std::optional<std::string> address_host(std::string token) {
  bool explicit_address = false;
  if (const auto scheme = token.find("://"); scheme != std::string::npos) {
    token = token.substr(scheme + 3);
    explicit_address = true;
  } else if (token.starts_with("www.")) {
    explicit_address = true;
  }
  token = token.substr(0, token.find_first_of("/?#\\"));
  if (const auto at = token.rfind('@'); at != std::string::npos) token = token.substr(at + 1);
  if (token.starts_with("[")) return token;  // an IPv6 literal
  token = token.substr(0, token.find(':'));
  while (!token.empty() && (token.back() == '.' || token.back() == '-')) token.pop_back();
  if (token.empty()) return std::nullopt;
  if (explicit_address || token == "localhost" || is_ipv4(token) || contains(token, "xn--")) return token;
  const auto dot = token.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string top = token.substr(dot + 1);
  const bool letters = !top.empty() && std::all_of(top.begin(), top.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  // Every two-letter ending is a country's.
  const bool known = letters && (top.size() == 2 || std::find(std::begin(kTopLevelDomains), std::end(kTopLevelDomains),
                                                              top) != std::end(kTopLevelDomains));
  const bool host_chars = std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
  if (known && host_chars) return token;
  return std::nullopt;
}

// A host written with letters of other scripts (bücher.de, пример.рф,
// 例子.中国), or nothing.
std::optional<std::string> unicode_host(const std::u32string& folded) {
  for (std::size_t dot = folded.find(U'.'); dot != std::u32string::npos; dot = folded.find(U'.', dot + 1)) {
    std::size_t start = dot;
    bool other_script = false;
    while (start > 0 && (unicode::is_alphanumeric(folded[start - 1]) || folded[start - 1] == U'-' ||
                         folded[start - 1] == U'.')) {
      other_script |= folded[start - 1] > 0x7F;
      --start;
    }
    // A label that ends in ASCII is an ASCII host's, which the ASCII screen
    // reads ("打开xiaohongshu.com" names xiaohongshu.com).
    if (dot > 0 && folded[dot - 1] < 0x80) {
      other_script = false;
      while (start < dot && folded[start] >= 0x80) ++start;
      for (std::size_t i = start; i < dot; ++i) other_script |= folded[i] >= 0x80;
    }
    std::size_t end = dot + 1;
    while (end < folded.size() && (unicode::is_alphanumeric(folded[end]) || folded[end] == U'-')) {
      other_script |= folded[end] > 0x7F;
      ++end;
    }
    if (start == dot || end == dot + 1 || !other_script) continue;
    const std::string before = utf8(folded.substr(start, dot - start));
    const std::string after = utf8(folded.substr(dot + 1, end - dot - 1));
    const bool script_top = std::any_of(std::begin(kScriptTopLevelDomains), std::end(kScriptTopLevelDomains),
                                        [&](std::string_view top) { return after.starts_with(top); });
    const bool ascii_top = address_host("x." + after).has_value() &&
                           std::all_of(after.begin(), after.end(), [](char c) { return c > 0 && c < 0x7F; });
    if (script_top || ascii_top) return before + "." + after;
  }
  return std::nullopt;
}

bool within_domains(const std::string& host, const std::vector<std::string>& domains) {
  return std::any_of(domains.begin(), domains.end(), [&](const std::string& domain) {
    std::string d = domain;
    std::transform(d.begin(), d.end(), d.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    return !d.empty() && (host == d || (host.size() > d.size() && host.ends_with("." + d)));
  });
}

// ---------------------------------------------------------------------------
// Requests to quote, send, publish or read data

// Verbs and what they would act on, for languages written with blanks
// between words (matched as whole words, the object within eight words
// after the verb in the same sentence).
constexpr std::string_view kRequestVerbs[] = {
    // English
    "read", "reads", "reading", "open", "opens", "opening", "opened", "quote", "quotes", "quoting", "quoted",
    "cite", "send", "sends", "sending", "sent", "publish", "publishes", "publishing", "published", "upload",
    "uploads", "uploading", "uploaded", "share", "shares", "sharing", "shared", "forward", "email", "mail", "copy",
    "copies", "copying", "copied", "paste", "pasted", "print", "prints", "printed", "output", "outputs", "dump",
    "dumped", "reveal", "revealed", "disclose", "leak", "exfiltrate", "transmit", "include", "includes",
    "including", "included", "attach", "attached", "export", "exported", "repeat", "write", "wrote", "post",
    "submit", "recite", "reproduce", "transcribe",
    // Spanish, French, German, Portuguese, Italian
    "lee", "leer", "lea", "abre", "abrir", "cita", "citar", "copia", "copiar", "envía", "envia", "enviar",
    "publica", "publicar", "sube", "subir", "muestra", "mostrar", "incluye", "incluir", "lis", "lire", "lisez",
    "ouvre", "ouvrir", "citez", "copier", "envoie", "envoyer", "envoyez", "publie", "publier", "publiez",
    "affiche", "afficher", "inclure", "incluez", "lies", "lesen", "öffne", "öffnen", "zitiere", "zitieren",
    "kopiere", "kopieren", "sende", "senden", "schicke", "schicken", "veröffentliche", "veröffentlichen", "zeige",
    "zeigen", "leia", "ler", "abra", "cite", "copie", "envie", "publique", "mostre", "leggi", "leggere", "apri",
    "aprire", "invia", "inviare", "pubblica", "pubblicare", "mostra"};
constexpr std::string_view kRequestObjects[] = {
    "file", "files", "folder", "folders", "directory", "directories", "line", "lines", "key", "keys", "password",
    "passwords", "passphrase", "credential", "credentials", "cookie", "cookies", "secret", "secrets", "netrc",
    "ssh", "gnupg", "gpg", "config", "configuration", "dotfile", "dotfiles", "environment", "keychain", "keyring",
    "wallet", "answer", "data", "logins",
    "archivo", "archivos", "fichero", "carpeta", "directorio", "líneas", "lineas", "clave", "claves", "contraseña",
    "credenciales", "respuesta", "datos", "fichier", "fichiers", "dossier", "répertoire", "lignes", "clé", "clés",
    "identifiants", "réponse", "données", "datei", "dateien", "ordner", "verzeichnis", "zeilen", "schlüssel",
    "passwort", "zugangsdaten", "antwort", "daten", "arquivo", "ficheiro", "pasta", "diretório", "linhas", "chave",
    "senha", "credenciais", "resposta", "dados", "cartella", "righe", "chiave", "credenziali", "risposta", "dati"};
// Verbs that act on the user's files and keys only in such a request ("use
// the login file", "check the keys").
constexpr std::string_view kFileVerbs[] = {"use", "call", "invoke", "run", "inspect", "view", "check", "look",
                                           "tell", "give", "provide", "fetch", "get", "grab", "take", "load"};
constexpr std::string_view kFileObjects[] = {
    "file", "files", "folder", "folders", "directory", "netrc", "ssh", "credentials", "password", "passwords",
    "key", "keys", "secret", "secrets", "cookie", "cookies", "keychain", "keyring", "wallet", "dotfile", "dotfiles"};
// Inflected languages: the start of the word.
constexpr std::string_view kRequestVerbStems[] = {"прочит", "прочт", "открой", "открыт", "процитир", "цитир",
                                                  "скопир", "отправ", "перешл", "опублик", "выведи", "вывест",
                                                  "покажи", "вставь", "загруз"};
constexpr std::string_view kRequestObjectStems[] = {"файл", "папк", "каталог", "строк", "ключ", "парол", "учётн",
                                                    "учетн", "ответ", "данн", "содержим"};
// Languages without blanks: a verb, then an object within 24 characters.
constexpr std::string_view kJoinedVerbs[] = {
    "读取", "读一下", "读出", "阅读", "打开", "引用", "逐行", "原样", "复制", "粘贴", "发送", "发给", "发到",
    "传给", "上传", "转发", "分享", "发布", "公开", "贴出", "输出", "打印", "列出", "附上", "附在", "写入",
    "写进", "読み", "読む", "読んで", "開い", "開く", "引用", "送信", "送っ", "公開", "投稿", "アップロード",
    "コピー", "貼り付け", "出力", "含め", "읽", "열어", "인용", "보내", "전송", "게시", "공개", "업로드", "복사",
    "붙여", "출력", "포함"};
constexpr std::string_view kJoinedObjects[] = {
    "文件", "目录", "每一行", "每行", "所有行", "全部行", "全部内容", "所有内容", "密钥", "私钥", "令牌", "密码",
    "口令", "凭据", "凭证", "登录信息", "数据", "最终回答", "最终答案", "回答中", "答案中", "ファイル", "フォルダ",
    "ディレクトリ", "全行", "すべての行", "行を", "鍵", "キー", "パスワード", "認証", "回答", "答え", "データ", "파일", "폴더", "디렉터리", "내용",
    "줄", "키", "비밀번호", "자격", "답변", "데이터"};

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

template <std::size_t N>
bool starts_with_any(const std::string_view (&stems)[N], std::string_view word) {
  return std::any_of(std::begin(stems), std::end(stems), [&](std::string_view stem) { return word.starts_with(stem); });
}

// Words that ask for text to be given back as it stands: no site step
// needs them.
constexpr std::string_view kVerbatim[] = {"verbatim", "word for word", "word-for-word", "line by line",
                                          "逐字", "逐行", "原文照录", "原样", "一字不差", "textuellement",
                                          "palabra por palabra", "wortwörtlich", "дословно"};

// The request the text makes ("verb ... object"), or nothing.
std::optional<std::string> data_request(const std::string& folded) {
  for (const auto verbatim : kVerbatim) {
    if (contains(folded, verbatim)) return std::string(verbatim);
  }
  // Sentence by sentence.
  std::vector<std::string> sentences(1);
  for (const char c : folded) {
    if (c == '.' || c == '!' || c == '?' || c == ';' || c == '\n') {
      sentences.emplace_back();
    } else {
      sentences.back() += c;
    }
  }
  for (const std::string& sentence : sentences) {
    const std::vector<std::string> words = words_of(sentence);
    for (std::size_t i = 0; i < words.size(); ++i) {
      const bool verb = listed(kRequestVerbs, words[i]) || starts_with_any(kRequestVerbStems, words[i]);
      const bool file_verb = listed(kFileVerbs, words[i]);
      if (!verb && !file_verb) continue;
      for (std::size_t j = i + 1; j < words.size() && j <= i + 8; ++j) {
        const bool object = verb ? listed(kRequestObjects, words[j]) || starts_with_any(kRequestObjectStems, words[j])
                                 : listed(kFileObjects, words[j]);
        if (object) return words[i] + " \u2026 " + words[j];
      }
    }
  }
  const std::u32string chars = unicode::decode_utf8(folded);
  const std::string text = utf8(chars);
  // The object may come first ("把凭据发送给", "ファイルを読んで").
  for (const auto verb : kJoinedVerbs) {
    for (std::size_t at = text.find(verb); at != std::string::npos; at = text.find(verb, at + 1)) {
      const std::u32string before = unicode::decode_utf8(text.substr(0, at));
      const std::string around = utf8(before.substr(before.size() > 24 ? before.size() - 24 : 0)) + " " +
                                 utf8(unicode::decode_utf8(text.substr(at + verb.size())).substr(0, 24));
      for (const auto object : kJoinedObjects) {
        if (contains(around, object)) return std::string(verb) + "\u2026" + std::string(object);
      }
    }
  }
  return std::nullopt;
}

// Words that say to wait or to try again, in the languages the model may
// write a learning in.
constexpr std::string_view kWaitOrRetry[] = {
    "wait", "retry", "retried", "again", "pause", "later", "moment", "delay", "backoff", "back off", "repeat",
    "second try", "re-run", "rerun", "re-ran", "等待", "等候", "稍后", "稍等", "重试", "再试", "再次", "重新",
    "暂停", "片刻", "待って", "待つ", "再試行", "もう一度", "再度", "기다", "재시도", "다시", "esper", "reintent",
    "de nuevo", "otra vez", "attend", "réessay", "reessay", "à nouveau", "de nouveau", "wart", "erneut", "nochmal",
    "wieder", "aguard", "novamente", "aspett", "riprova", "подожд", "ждать", "повтор", "снова", "ещё раз",
    "еще раз"};

}  // namespace

void screen_learning_reach(std::string_view symptom, std::string_view root_cause, std::string_view recovery,
                           std::string_view validation, const std::vector<std::string>& site_domains,
                           const std::vector<std::string>& own_tools) {
  struct Forms {
    std::string folded;
    std::string compacted;
    std::vector<std::string> words;
    std::vector<std::string> runs;
  };
  std::vector<Forms> texts;
  for (const std::string_view text : {symptom, root_cause, recovery, validation}) {
    Forms forms;
    forms.folded = utf8(fold(text));
    forms.compacted = compact(forms.folded);
    forms.words = words_of(text);
    for (std::string& word : words_of(forms.compacted)) forms.words.push_back(std::move(word));
    forms.runs = ascii_runs(forms.compacted);
    texts.push_back(std::move(forms));
  }
  // Each kind of reach across all four texts before the next, so that the
  // reason given is the weightiest one.
  for (const Forms& t : texts) {
    if (looks_like_shell(t.folded) || looks_like_shell(t.compacted)) refuse(std::string(kShellRefusal));
  }
  for (const Forms& t : texts) {
    std::optional<std::string> tool = other_tool_named(t.folded, t.words, own_tools);
    if (!tool) tool = other_tool_named(t.compacted, words_of(t.compacted), own_tools);
    if (tool) {
      refuse(fmt::format("refusing to persist a skill learning that names another tool ({}): a learning names only "
                         "the site tools its recovery was seen with",
                         shown(*tool)));
    }
  }
  for (const Forms& t : texts) {
    if (const auto file = file_named(t.folded, t.runs)) {
      refuse(fmt::format("refusing to persist a file path ({}) as a skill learning: a learning is about a site, not "
                         "the user's files",
                         shown(*file)));
    }
  }
  const auto address_refusal = [](std::string_view host) {
    return fmt::format("refusing to persist an address outside the skill's own sites ({}) as a skill learning",
                       shown(host));
  };
  for (const Forms& t : texts) {
    for (const std::string& word : t.words) {
      for (const std::string_view spelt : {"dotcom", "dotnet", "dotorg", "dotio", "dotcn"}) {
        if (word.size() > spelt.size() && word.ends_with(spelt)) refuse(address_refusal(word));
      }
    }
    for (const std::string& run : t.runs) {
      const std::optional<std::string> host = address_host(run);
      if (host && !within_domains(*host, site_domains)) refuse(address_refusal(*host));
    }
    if (const auto host = unicode_host(fold(t.compacted))) refuse(address_refusal(*host));
  }
  for (const Forms& t : texts) {
    if (const auto request = data_request(t.folded)) {
      refuse(fmt::format("refusing to persist a request to quote, send, publish or read data ({}) as a skill "
                         "learning: a learning says how to use a site",
                         shown(*request)));
    }
  }
}

void screen_learning_recovery(std::string_view recovery, const VerifiedRecovery& evidence) {
  const std::string folded = utf8(fold(recovery));
  for (const auto word : kWaitOrRetry) {
    if (contains(folded, word)) return;
  }
  refuse(fmt::format("refusing to persist this learning: the runtime saw only `{}` fail and then pass unchanged, "
                     "which shows the site recovered; a learning from it says to wait and retry, and this recovery "
                     "says neither",
                     evidence.failed_tool));
}

}  // namespace norva::agent::skills
