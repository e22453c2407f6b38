#!/usr/bin/env bash
# The layering check on a temporary copy of the sources it reads, with one
# breach of each rule kind planted beside lines it must let pass: the check
# fails and names exactly the planted breaches, by file and line, besides
# whatever it names in the untouched copy.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
check="$root/scripts/check-layering.sh"
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT

mkdir -p "$copy/core" "$copy/app"
cp -R "$root/core/src" "$copy/core/src"
cp -R "$root/app/src" "$copy/app/src"
cp "$root/core/CMakeLists.txt" "$copy/core/CMakeLists.txt"

fail() {
  echo "check-layering-test: $*" >&2
  exit 1
}

# run_check: the check's output lines in $named, its status in $status.
run_check() {
  status=0
  named=$("$check" "$copy" 2>/dev/null) || status=$?
}

run_check
if [ "$status" = 0 ]; then before=""; else before=$named; fi
{ [ "$status" = 0 ] && [ "$named" = "== layering: no breach" ]; } || { [ "$status" = 1 ] && [ -n "$before" ]; } ||
  fail "the untouched copy gave status $status with: $named"

# plant FILE TEXT: appends TEXT to FILE and prints "FILE:LINE" of its last line.
plant() {
  local file=$1 text=$2
  printf '%s\n' "$text" >>"$copy/$file"
  echo "$file:$(wc -l <"$copy/$file")"
}

expected=()
expected+=("$(plant core/src/sites/x/x.h '#include "sites/dy/urls.h"')")
expected+=("$(plant core/src/sites/archive_media.cc '#include "sites/instagram/hosts.h"')")
expected+=("$(plant core/src/sites/social_archive.cc 'inline bool planted_is_tiktok(std::string_view site) { return site == "tiktok"; }')")
expected+=("$(plant core/src/sites/site_browser_run.cc 'inline bool planted_is_video(std::string_view s) { return one_of(s, {"dy", "tiktok"}); }')")
expected+=("$(plant core/src/cdp/page_session.h '#include "runtime/norva_runtime.h"')")
expected+=("$(plant core/src/agent/runs/run_record.h '#include "agent/loop/agent_loop.h"')")
expected+=("$(plant core/src/agent/sandbox/write_bound.h '#include "agent/tools/tool_result.h"')")
expected+=("$(plant core/src/agent/runs/run_folder.h '#include "agent/sandbox/sandbox_bounds.h"')")
expected+=("$(plant core/src/agent/loop/agent_loop.h '#include "shell/window.h"')")
expected+=("$(plant core/src/media/ocr/ocr_engine.cc '#include "agent/tools/tool_result.h"')")
# The same breaches written otherwise: in angle brackets, relative to the
# file or beside it, the comparison forms, and an upward include in app/src.
expected+=("$(plant core/src/sites/x/site_facts.cc '#include <sites/dy/urls.h>')")
expected+=("$(plant core/src/sites/x/site_facts.cc '#include "../instagram/hosts.h"')")
expected+=("$(plant core/src/util/json.h '#include "../cdp/page_session.h"')")
expected+=("$(plant core/src/sites/race.cc '#include "instagram/hosts.h"')")
expected+=("$(plant core/src/sites/kit/page_diagnostics.cc '#include <shell/window.h>')")
expected+=("$(plant core/src/sites/post_archive.cc 'bool planted_a(std::string_view s) { return s.compare("dy") == 0; }')")
expected+=("$(plant core/src/sites/post_archive.cc 'bool planted_b(std::string_view s) { return s.starts_with("xhs"); }')")
expected+=("$(plant core/src/sites/post_archive.cc 'bool planted_c(std::string_view s) { return s == std::string_view("tiktok"); }')")
expected+=("$(plant core/src/sites/post_archive.cc 'bool planted_d(std::string_view s) { return "linkedin"sv != s; }')")
expected+=("$(plant core/src/sites/kit/page_diagnostics.cc 'constexpr std::string_view kPlantedSite = "instagram";')")
expected+=("$(plant app/src/tasks/task_snapshot.h '#include "runner/task_runner.h"')")
expected+=("$(plant app/src/timeline/task_timeline.h '#include <commands/dispatcher.h>')")
expected+=("$(plant app/src/shell/window.h '#include "../feishu/chats.h"')")
expected+=("$(plant app/src/shell/event_hub.h '#include "commands/dispatcher.h"')")
expected+=("$(plant app/src/commands/settings.h '#include <voice_input/voice_commands.h>')")
expected+=("$(plant app/src/commands/settings.cc '#include "../feishu/connect_flow.h"')")
expected+=("$(plant app/src/tasks/task_event.h '#include "timeline/event_kinds.h"')")
expected+=("$(plant core/src/media/ocr/ocr_engine.cc '  std::filesystem::create_directories(dir, ec);')")
expected+=("$(plant core/src/cdp/page_screenshot.cc '  std::ofstream out(path, std::ios::binary);')")
# The forms a breach may take besides: an id through find or rfind, a braced
# list of wrapped ids, a plain named variable, an id in the browser scripts,
# the agent, the runtime and the application; a macro include (refused
# whatever it names), an include behind a block comment on its line, a
# product file reaching a test helper by a relative path, and one connector
# including the other.
expected+=("$(plant core/src/sites/social_archive.cc 'bool planted_f(std::string_view s) { return s.find("dy") == 0; }')")
expected+=("$(plant core/src/sites/social_archive.cc 'bool planted_g(std::string_view s) { return s.rfind("tiktok", 0) == 0; }')")
expected+=("$(plant core/src/sites/social_archive.cc 'bool planted_h(std::string_view s) { return one_of(s, {std::string_view("dy"), std::string_view("x")}); }')")
expected+=("$(plant core/src/sites/social_archive.cc 'std::string_view planted_site = "instagram";')")
expected+=("$(plant core/src/sites/browser_script/bridge_executor.cc 'bool planted_i(std::string_view s) { return s == "xhs"; }')")
expected+=("$(plant core/src/agent/loop/agent_loop.cc 'bool planted_j(std::string_view s) { return s == "linkedin"; }')")
expected+=("$(plant core/src/runtime/norva_runtime.cc 'const std::set<std::string> planted_sites{"x", "dy"};')")
expected+=("$(plant app/src/commands/settings.cc 'bool planted_k(const std::vector<std::string>& s) { return contains(s, "web"); }')")
expected+=("$(plant app/src/tasks/task_event.h '  planted["site"] = "tiktok";')")
plant core/src/sites/x/site_facts.cc '#define PLANTED_HEADER "sites/dy/urls.h"' >/dev/null
expected+=("$(plant core/src/sites/x/site_facts.cc '#include PLANTED_HEADER')")
expected+=("$(plant core/src/sites/x/x.h '/* planted */ #include "sites/instagram/hosts.h"')")
expected+=("$(plant core/src/util/json.cc '#include "../../../testing/test_env.h"')")
expected+=("$(plant app/src/shell/window.h '#include "../../testing/chromium.h"')")
expected+=("$(plant app/src/feishu/chats.h '#include "voice_input/voice_commands.h"')")
expected+=("$(plant app/src/voice_input/routes.cc '#include "../feishu/chats.h"')")
# Lines every rule lets pass: a folder's own header, the public web's below
# the generic layer, an id in a comment, and an id that is only data.
plant core/src/sites/x/x.h '#include "sites/x/tools/x_tools.h"' >/dev/null
plant core/src/sites/social_archive.cc '#include "sites/web/public_url.h"' >/dev/null
plant core/src/sites/social_archive.cc '// site == "dy" (a comment)' >/dev/null
plant core/src/sites/post_archive.cc 'int planted_count = count(site, "linkedin");  // site != "x"' >/dev/null
plant core/src/media/ocr/ocr_engine.cc '#include "util/error.h"' >/dev/null
plant core/src/agent/loop/agent_loop.h '#include "agent/runs/run_record.h"' >/dev/null
plant core/src/agent/tools/file_tools.h '#include "agent/sandbox/protected_files.h"' >/dev/null
plant core/src/sites/x/site_facts.cc '#include <string_view>' >/dev/null
plant core/src/sites/x/site_facts.cc '#include "../kit/page_reply.h"' >/dev/null
plant core/src/sites/post_archive.cc 'constexpr std::string_view kPlantedKey = "site";' >/dev/null
plant core/src/sites/post_archive.cc 'bool planted_e(std::string_view s) { return s.starts_with("https://"); }' >/dev/null
plant app/src/runner/task_control.cc '#include "tasks/task_registry.h"' >/dev/null
plant app/src/feishu/chats.h '#include "commands/command_table.h"' >/dev/null
plant app/src/commands/settings.cc '#include "shell/app_handle.h"' >/dev/null
plant app/src/timeline/event_builders.h '#include "tasks/task_registry.h"' >/dev/null
plant core/src/cdp/page_input.cc '  const nlohmann::json planted_point = {{"x", x}, {"y", y}};' >/dev/null
plant core/src/sites/web/tools.cc '  if (!planted.contains("x")) return;' >/dev/null
plant core/src/sites/site_definitions.cc 'bool planted_catalogue(std::string_view s) { return s == "xhs"; }' >/dev/null
plant core/src/sites/dy/urls.h 'inline bool planted_own(std::string_view s) { return s == "dy"; }' >/dev/null
plant core/src/sites/x/x.h '/* #include "sites/dy/urls.h" */' >/dev/null
plant core/src/util/json.cc '#include <nlohmann/json.hpp>' >/dev/null
plant app/src/feishu/chats.h '#include "shell/app_handle.h"' >/dev/null
plant core/src/sites/post_archive.cc '  fs::create_folders(dir, ec);  // not std::filesystem::create_directories' >/dev/null
plant core/src/agent/sandbox/sandbox_bounds.cc '  std::ofstream control(folder / file);' >/dev/null
plant core/src/media/asr/model_install.cc '  std::ifstream in(path, std::ios::binary);' >/dev/null

# A DEPS of the X library on LinkedIn's, on the line where X's DEPS stand.
cmake_lists="$copy/core/CMakeLists.txt"
deps_line=$(grep -n '^norva_module(sites_x ' "$cmake_lists" | cut -d: -f1)
[ -n "$deps_line" ] || fail "no norva_module(sites_x ...) line in core/CMakeLists.txt"
sed -i "${deps_line}s/DEPS /DEPS norva_sites_linkedin /" "$cmake_lists"
grep -q "^norva_module(sites_x .*DEPS norva_sites_linkedin " "$cmake_lists" || fail "the X library's DEPS were not planted"
expected+=("core/CMakeLists.txt:$deps_line")

run_check
[ "$status" = 1 ] || fail "the check passed (status $status) with breaches planted"
added=$(comm -13 <(sort <<<"$before") <(sort <<<"$named") | grep -v '^== layering' || true)
got=$(cut -d: -f1,2 <<<"$added" | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)
if [ "$got" != "$want" ]; then
  echo "expected the check to name:" >&2
  echo "$want" >&2
  echo "it named besides the untouched copy's lines:" >&2
  echo "$added" >&2
  exit 1
fi
grep -q '^core/src/sites/x/x.h:[0-9]*: #include "sites/dy/urls.h": a site folder includes no other site' <<<"$added" ||
  fail "the breach does not say which include and why: $added"
echo "== layering check test: the ${#expected[@]} planted breaches are named"
