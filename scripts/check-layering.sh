#!/usr/bin/env bash
# The layering of the sources, as a table of things that never happen. Each
# row names the files (or libraries) it covers, what they never include,
# contain or depend on, and why. Every breach is printed as
# "file:line: what: why" and the check fails.
#
#   scripts/check-layering.sh [ROOT]     (ROOT: a checkout, by default this one)
#
# Row kinds:
#   include  files whose path below ROOT matches FILES never #include a path
#            matching NEVER; an include in quotes or angle brackets, relative
#            ("../x/y.h", "y.h" beside the file) or from an include root, is
#            judged by the file it resolves to, written from its root
#            (core/src or app/src), as the compiler finds it
#   text     files whose path matches FILES never hold a line matching NEVER
#            (lines that are only a comment do not count, nor a trailing
#            " // ..." comment)
#   deps     in core/CMakeLists.txt, a norva_module whose SOURCES match FILES
#            never lists in DEPS a module whose SOURCES match NEVER
#   declared a file of a core library whose path matches FILES includes a
#            header of another core library only when its DEPS name that
#            library, directly or through the DEPS of the ones they name
#            (NEVER is unused): every core library has the whole of core/src
#            as its include root, so the compiler alone would let an
#            undeclared include pass
# A row may end with EXCEPT: the files it names by path (a pattern matched
# against the path below ROOT) are outside the row, each for the reason the
# row's comment gives.
# In FILES and NEVER, {site} stands for each site folder in turn (the row is
# checked once for each), {other} for the other site folders and {any} for
# all of them.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
root=${root%/}

site_folders=(xhs x instagram tiktok dy linkedin)
# The ids a generic file would compare a site against: the site folders' and
# the public web's.
site_ids='(xhs|x|instagram|tiktok|dy|linkedin|web)'
# The generic site machinery and what lies between it and the site folders.
generic='^core/src/sites/([^/]+\.(h|cc)|kit/|actions/)'

# The application's rooms and top-level headers, as they are included.
app_rooms=$(cd "$root" && { find app/src -mindepth 1 -maxdepth 1 -type d -printf '%f\n'; find app/src -maxdepth 1 -name '*.h' -printf '%f\n'; } 2>/dev/null |
  sed 's/\./\\./g' | sort | paste -sd'|')
[ -n "$app_rooms" ] || app_rooms='app/src'

kinds=() files=() nevers=() whys=() excepts=()
never() { kinds+=("$1") files+=("$2") nevers+=("$3") whys+=("$4") excepts+=("${5:-}"); }

#     kind     FILES                         NEVER
never include '^core/src/sites/{site}/' '^sites/{other}/' \
  "a site folder includes no other site's header; what two sites share lives in sites/kit/"
never include "$generic" '^sites/{any}/' \
  "the generic site layer, the kit and the action receipts include no site folder's header (sites/web/ lies below them)"
# A literal id (also "x"sv, or wrapped in string_view(...) or string(...))
# beside == or !=, given to compare, starts_with, ends_with, find or rfind,
# looked up in a list by contains(list, id), held by a named variable or
# constant (or assigned to a member),
# or opening a braced list or table row (a set to look a site up in, a row
# keyed by site whose next value is a text or a braced list; a JSON pair such
# as {"x", x} names a key, not a site).
site_literal="\"$site_ids\"(sv|s)?"
wrapped_literal="(std::)?(string_view|string)[[:space:]]*[({][[:space:]]*${site_literal}[[:space:]]*[)}]"
any_literal="($site_literal|$wrapped_literal)"
site_compare="${any_literal}[[:space:]]*[=!]=|[=!]=[[:space:]]*${any_literal}"
site_compare+="|(compare|starts_with|ends_with|find|rfind)[[:space:]]*\([^)]*$site_literal"
site_compare+="|contains[[:space:]]*\([^)]*,[[:space:]]*$site_literal"
site_compare+="|[][:alnum:]_][[:space:]]*[={][[:space:]]*${any_literal}[[:space:]]*}?[[:space:]]*;"
site_compare+="|\{[[:space:]]*${any_literal}[[:space:]]*(}|,[[:space:]]*([\"{]|${wrapped_literal}))"
never text "$generic" "$site_compare" \
  "the generic site layer, the kit and the action receipts compare no literal site id; they read the site's definition and facts" \
  '^core/src/sites/site_definitions\.cc$'
# (The catalogue, sites/site_definitions.cc, is where the ids are listed.)
# The same over every generic file of core and the application: only the
# site folders, the catalogue that lists the sites (sites/site_definitions.cc)
# and the public web's own id (sites/web/tools.h) name a site.
never text '^(core|app)/src/' "$site_compare" \
  "a generic file names no site id; what it must know of a site it reads from the site's definition and the facts its module binds" \
  "^core/src/sites/(xhs|x|instagram|tiktok|dy|linkedin)/|^core/src/sites/site_definitions\\.cc\$|^core/src/sites/web/tools\\.h\$"
# An include names its file in quotes or angle brackets: a macro include
# would hide from these rows what it includes.
never text '^(core|app)/src/' '^[[:space:]]*#[[:space:]]*include[[:space:]]*[^"<[:space:]]' \
  "an include names its file in quotes or angle brackets, never through a macro, so that the layering rows can judge it"
# Product code includes its own sources (core/src, app/src) and system or
# library headers, never a test helper or another file of the checkout.
never include '^(core|app)/src/' '(^|/)\.\.(/|$)|^(testing|tests|core/tests|app/tests)/' \
  "product code includes only core/src, app/src and system or library headers, never a test helper or another file of the checkout"
never deps 'src/sites/{site}(/|$)' 'src/sites/{other}(/|$)' \
  "a site's library lists no other site's library in its DEPS"
# The layers below the sites, from the bottom: util and platform, cdp,
# runtime, the agent's rooms (runs, tools, loop), skills; app/src stands on
# all of core and nothing in core knows it.
never include '^core/src/cdp/' '^(runtime|agent|sites|media|telemetry|cloud)/' \
  "the DevTools layer includes nothing of the runtime, the agent, the media readers or the sites above it"
never include '^core/src/agent/runs/' '^agent/(sandbox|tools|loop|skills)/' \
  "the run records include nothing of the shell sandbox, the agent's tools, loop or skills above them"
never include '^core/src/agent/sandbox/' '^agent/(tools|loop|skills)/' \
  "the shell sandbox includes nothing of the agent's tools, loop or skills above it: the tools run their commands in it"
never include '^core/src/agent/tools/' '^agent/(loop|skills)/' \
  "the agent's tools include nothing of the loop or the skills above them"
never include '^core/src/agent/' '^(sites|media|cloud|telemetry)/' \
  "the agent includes nothing of the sites, the media readers, the cloud or telemetry, which stand on it"
never include '^core/src/' "^($app_rooms)(/|$)" \
  "nothing in core includes the application's headers (app/src), which stand on core"
# Files above util/ are made and written through the file layer (fs::), which
# follows no link inside a guarded folder and keeps private folders private.
# Excepted: the shell sandbox's cgroup bounds write kernel control files in
# place (a rename there means nothing).
never text '^core/src/(agent|sites|media|cdp)/' '(^|[^[:alnum:]_])(create_directories[[:space:]]*\(|std::ofstream)' \
  "files above util/ make folders and write files through the file layer (fs::create_folders, fs::write_file_atomic, fs::append_file), not around it" \
  '^core/src/agent/sandbox/sandbox_bounds\.cc$'
# The application's rooms, from the bottom: the task registry, its
# timeline, a task's files, the runner, then the shell, the commands, the
# connectors (Feishu, dictation), and the program's start (app.h, app.cc,
# main.cc) with the command line.
never include '^app/src/(tasks|timeline|artifact_tool|runner)/' '^(shell|commands|feishu|voice_input|cli)/|^app\.h$' \
  "the task registry, the timeline, a task's files and the runner include nothing of the shell, the commands, the connectors or the command line, which stand on them"
never include '^app/src/(tasks|timeline|artifact_tool)/' '^runner/' \
  "the task registry, the timeline and a task's files include nothing of the runner, which stands on them"
never include '^app/src/(tasks|timeline)/' '^artifact_tool/' \
  "the task registry and the timeline include nothing of a task's files, which stand on them"
never include '^app/src/tasks/' '^timeline/' \
  "the task registry includes nothing of the timeline, which stands on it (the registry is given the timeline's count)"
never include '^app/src/(shell|commands|feishu|voice_input)/' '^cli/|^app\.h$' \
  "only the program's start (app.cc, main.cc) and the command line include app.h and the command line"
never include '^app/src/shell/' '^(commands|feishu|voice_input)/' \
  "the shell includes nothing of the commands or the connectors, which stand on it (its command endpoint is handed in)"
never include '^app/src/commands/' '^(feishu|voice_input)/' \
  "the commands include nothing of the connectors (Feishu, dictation), which stand on them; app.cc binds the connectors' handlers"
never include '^app/src/feishu/' '^voice_input/' \
  "the connectors stand side by side: Feishu includes nothing of dictation (app.cc binds them both)"
never include '^app/src/voice_input/' '^feishu/' \
  "the connectors stand side by side: dictation includes nothing of Feishu (app.cc binds them both)"
never declared '^core/src/' '' \
  "a library includes only its own headers and those of the libraries its DEPS name (directly or through theirs)"

join_by() {
  local IFS='|'
  echo "$*"
}

# expand TEXT SITE: TEXT with {site}, {other} and {any} filled in.
expand() {
  local text=$1 site=$2 others=() s
  for s in "${site_folders[@]}"; do [ "$s" = "$site" ] || others+=("$s"); done
  text=${text//\{site\}/$site}
  text=${text//\{other\}/($(join_by "${others[@]}"))}
  text=${text//\{any\}/($(join_by "${site_folders[@]}"))}
  echo "$text"
}

# The awk functions that turn an #include line into the file it names: a
# quoted path is looked for beside the including file first, then (like an
# angle-bracket one) below core/src and app/src; the result is written from
# its root ("sites/dy/urls.h", "shell/window.h"). An angle-bracket path found
# in neither is a system or outside library's header and is not judged ("").
# The awk program that uses them sets exists[path] for every source below
# ROOT (paths from ROOT).
# shellcheck disable=SC2016 # the program is awk's
resolve_awk='
  function normalize(p,    n, parts, kept, k, i, out) {
    n = split(p, parts, "/")
    k = 0
    for (i = 1; i <= n; i++) {
      if (parts[i] == "" || parts[i] == ".") continue
      if (parts[i] == "..") { if (k > 0) k--; continue }
      kept[++k] = parts[i]
    }
    out = ""
    for (i = 1; i <= k; i++) out = out (i > 1 ? "/" : "") kept[i]
    return out
  }
  function rooted(p) {
    if (p ~ /^core\/src\//) return substr(p, 10)
    if (p ~ /^app\/src\//) return substr(p, 9)
    return p
  }
  # uncommented(TEXT): TEXT without its whole /* ... */ comments, so that
  # "/* why */ #include ..." is read as the include it is.
  function uncommented(text) {
    gsub(/\/\*([^*]|\*+[^*\/])*\*+\//, " ", text)
    return text
  }
  # include_line(TEXT): 1 when TEXT is an #include; sets written and quoted.
  function include_line(text,    found) {
    text = uncommented(text)
    if (!match(text, /^[ \t]*#[ \t]*include[ \t]*("[^"]*"|<[^>]*>)/)) return 0
    written = substr(text, RSTART, RLENGTH)
    quoted = written ~ /"$/
    sub(/^[^"<]*["<]/, "", written)
    sub(/[">]$/, "", written)
    return 1
  }
  function resolve(file, path, is_quoted,    dir, candidate) {
    if (is_quoted) {
      dir = file
      sub(/\/[^\/]*$/, "", dir)
      candidate = normalize(dir "/" path)
      if (candidate in exists) return rooted(candidate)
    }
    candidate = normalize("core/src/" path)
    if (candidate in exists) return rooted(candidate)
    candidate = normalize("app/src/" path)
    if (candidate in exists) return rooted(candidate)
    return is_quoted ? path : ""
  }
  function shown(path, is_quoted, resolved) {
    return "#include " (is_quoted ? "\"" path "\"" : "<" path ">") (resolved == path ? "" : " (" resolved ")")
  }
'

source_dirs=()
for dir in core/src app/src; do [ -d "$root/$dir" ] && source_dirs+=("$dir"); done
[ "${#source_dirs[@]}" -gt 0 ] || { echo "check-layering: no core/src or app/src under $root" >&2; exit 2; }
sources=$(cd "$root" && find "${source_dirs[@]}" -type f \( -name '*.h' -o -name '*.cc' \) | sort)
listing=$(mktemp)
trap 'rm -f "$listing"' EXIT
echo "$sources" >"$listing"

# check_lines KIND FILES NEVER WHY [EXCEPT]: the breaches of one include or
# text row.
check_lines() {
  local kind=$1 scope=$2 forbidden=$3 why=$4 except=${5:-} matched
  matched=$(grep -E -- "$scope" <<<"$sources" || true)
  if [ -n "$except" ] && [ -n "$matched" ]; then matched=$(grep -Ev -- "$except" <<<"$matched" || true); fi
  [ -n "$matched" ] || return 0
  # shellcheck disable=SC2016 # the program is awk's, its $0 is awk's
  (cd "$root" && xargs awk -v kind="$kind" -v forbidden="$forbidden" -v why="$why" -v listing="$listing" "$resolve_awk"'
    BEGIN { while ((getline known < listing) > 0) exists[known] = 1; close(listing) }
    {
      line = uncommented($0)
      if (line ~ /^[ \t]*(\/\/|\/\*|\*)/) next
      if (kind == "include") {
        if (!include_line(line)) next
        path = resolve(FILENAME, written, quoted)
        if (path != "" && path ~ forbidden) printf "%s:%d: %s: %s\n", FILENAME, FNR, shown(written, quoted, path), why
      } else {
        sub(/[ \t]\/\/.*$/, "", line)
        if (line ~ forbidden) {
          text = line
          sub(/^[ \t]+/, "", text)
          printf "%s:%d: %s: %s\n", FILENAME, FNR, text, why
        }
      }
    }' <<<"$matched")
}

# check_deps FILES NEVER WHY: the breaches of one deps row.
check_deps() {
  local scope=$1 forbidden=$2 why=$3
  [ -f "$root/core/CMakeLists.txt" ] || return 0
  (cd "$root" && awk -v scope="$scope" -v forbidden="$forbidden" -v why="$why" '
    # One norva_module(...) call may span lines; its words are kept with the
    # line each stands on.
    {
      line = $0
      sub(/#.*$/, "", line)
      if (!inside) {
        if (line !~ /^[ \t]*norva_module\(/) next
        sub(/^[ \t]*norva_module\(/, "", line)
        inside = 1
        mode = ""
        name = ""
        modules++
      }
      closed = index(line, ")") > 0
      sub(/\).*$/, "", line)
      count = split(line, words, /[ \t]+/)
      for (i = 1; i <= count; i++) {
        word = words[i]
        if (word == "") continue
        if (name == "") { name = "norva_" word; module[modules] = name; continue }
        if (word == "SOURCES" || word == "DEPS" || word == "SCRIPTS") { mode = word; continue }
        if (mode == "SOURCES") sources[name] = sources[name] " " word
        if (mode == "DEPS") { deps++; dep_of[deps] = name; dep[deps] = word; dep_line[deps] = FNR }
      }
      if (closed) inside = 0
    }
    function covers(name, pattern,    count, paths, i) {
      count = split(sources[name], paths, / /)
      for (i = 1; i <= count; i++) if (paths[i] != "" && paths[i] ~ pattern) return 1
      return 0
    }
    END {
      for (i = 1; i <= deps; i++) {
        if (covers(dep_of[i], scope) && covers(dep[i], forbidden)) {
          printf "%s:%d: %s DEPS %s: %s\n", FILENAME, dep_line[i], dep_of[i], dep[i], why
        }
      }
    }' core/CMakeLists.txt)
}

# check_declared FILES WHY: the breaches of the declared row. The libraries,
# their folders and DEPS come from core/CMakeLists.txt (an INTERFACE library
# with target_link_libraries counts as its DEPS); a header belongs to the
# library whose SOURCES hold its folder, a generated scripts header to the
# library whose SCRIPTS hold it.
check_declared() {
  local scope=$1 why=$2 matched
  [ -f "$root/core/CMakeLists.txt" ] || return 0
  matched=$(grep -E -- "$scope" <<<"$sources" | grep '^core/src/' || true)
  [ -n "$matched" ] || return 0
  # shellcheck disable=SC2016 # the program is awk's, its $0 is awk's
  (cd "$root" && {
    echo "== files"
    echo "$sources"
    echo "== cmake"
    cat core/CMakeLists.txt
    echo "== sources"
    echo "$matched"
  } | awk -v why="$why" "$resolve_awk"'
    function add_word(word) {
      if (word == "SOURCES" || word == "DEPS" || word == "SCRIPTS" || word == "INTERFACE" || word == "PUBLIC" || word == "PRIVATE") {
        mode = word
        return
      }
      if (name == "") { name = word; known[name] = 1; return }
      if (mode == "SOURCES" && word ~ /^src\//) { dir = substr(word, 5); owner[dir] = name }
      if (mode == "SCRIPTS" && word ~ /^src\//) { dir = substr(word, 5); owner[dir "/embedded.h"] = name }
      if (mode == "DEPS" || mode == "INTERFACE" || mode == "PUBLIC") deps[name] = deps[name] " " word
    }
    function reaches(from, to,    list, count, i, seen_key) {
      if (from == to) return 1
      seen_key = from SUBSEP to
      if (seen_key in memo) return memo[seen_key]
      memo[seen_key] = 0
      count = split(deps[from], list, / /)
      for (i = 1; i <= count; i++) {
        if (list[i] != "" && reaches(list[i], to)) { memo[seen_key] = 1; return 1 }
      }
      return 0
    }
    function owner_of(path,    dir) {
      if (path in owner) return owner[path]
      dir = path
      sub(/\/[^\/]*$/, "", dir)
      if (dir == path) return ""
      return dir in owner ? owner[dir] : ""
    }
    $0 == "== files" { section = "files"; next }
    $0 == "== cmake" { section = "cmake"; next }
    $0 == "== sources" { section = "sources"; next }
    section == "files" { exists[$0] = 1; if ($0 ~ /^core\/src\//) in_core[substr($0, 10)] = 1; next }
    section == "cmake" {
      line = $0
      sub(/#.*$/, "", line)
      if (!inside) {
        if (line ~ /^[ \t]*norva_module\(/) {
          sub(/^[ \t]*norva_module\(/, "", line); prefix = "norva_"
        } else if (line ~ /^[ \t]*target_link_libraries\(/) {
          sub(/^[ \t]*target_link_libraries\(/, "", line); prefix = ""
        } else next
        inside = 1; mode = ""; name = ""
      }
      closed = index(line, ")") > 0
      sub(/\).*$/, "", line)
      count = split(line, words, /[ \t]+/)
      for (i = 1; i <= count; i++) {
        if (words[i] == "") continue
        if (name == "" && prefix != "") { add_word(prefix words[i]); continue }
        add_word(words[i])
      }
      if (closed) inside = 0
      next
    }
    section == "sources" { queue[++queued] = $0; next }
    END {
      for (q = 1; q <= queued; q++) {
        file = queue[q]
        here = owner_of(substr(file, 10))
        if (here == "") continue
        number = 0
        while ((getline text < file) > 0) {
          number++
          if (!include_line(text)) continue
          path = resolve(file, written, quoted)
          if (path == "" || (!(path in in_core) && !(path in owner))) continue
          there = owner_of(path)
          if (there == "" || reaches(here, there)) continue
          printf "%s:%d: %s (%s) in %s, whose DEPS do not reach it: %s\n", file, number, shown(written, quoted, path), there, here, why
        }
        close(file)
      }
    }')
}

breaches=$(
  for row in "${!kinds[@]}"; do
    targets=(any)
    if [[ ${files[$row]}${nevers[$row]} == *"{site}"* || ${files[$row]}${nevers[$row]} == *"{other}"* ]]; then
      targets=("${site_folders[@]}")
    fi
    for site in "${targets[@]}"; do
      scope=$(expand "${files[$row]}" "$site")
      forbidden=$(expand "${nevers[$row]}" "$site")
      case ${kinds[$row]} in
        include | text) check_lines "${kinds[$row]}" "$scope" "$forbidden" "${whys[$row]}" "${excepts[$row]}" ;;
        deps) check_deps "$scope" "$forbidden" "${whys[$row]}" ;;
        declared) check_declared "$scope" "${whys[$row]}" ;;
        *) echo "check-layering: unknown rule kind ${kinds[$row]}" >&2; exit 2 ;;
      esac
    done
  done | sort -t: -k1,1 -k2,2n -u
)

if [ -n "$breaches" ]; then
  echo "$breaches"
  echo "== layering: $(wc -l <<<"$breaches") breach(es) of the rules in scripts/check-layering.sh" >&2
  exit 1
fi
echo "== layering: no breach"
