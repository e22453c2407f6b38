#!/usr/bin/env bash
# Builds and runs the benchmarks (never part of the test suite) in an optimised
# build of their own, build-bench/. Every benchmark runs, whatever the ones
# before it did; the run ends with the list of those that failed (and exits 1
# when there are any) and one table of every goal missed (benchmark, figure,
# goal), whether or not its benchmark failed. A missed goal is either printed
# by its benchmark, closing the goal with "missed" ("... (goal: at most 40 ms,
# missed)"), or, for the Google Benchmark programs, read from their JSON
# results against the goals below. A missed goal alone does not fail the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build-bench"
NORVA_BUILD_DIR="$build_dir" NORVA_BUILD_TARGETS=norva_benchmarks "$root/scripts/build.sh" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVA_BUILD_BENCHMARKS=ON >&2

# The goals of the Google Benchmark programs, judged on their JSON results
# (the median of repeated runs where there are repetitions):
#   PROGRAM BENCHMARK FIELD LIMIT GOAL
# FIELD is real_time (LIMIT in ms, whatever unit the benchmark reports in) or
# a counter (LIMIT in the counter's own unit); a figure above LIMIT misses.
gbench_goals=(
  "agent_loop_bench BM_AgentLoopStep ms_per_step 5 under 5 ms per step"
  "app_server_bench BM_FirstDrawEmptyHistory real_time 300 first draw under 300 ms (empty)"
  "app_server_bench BM_FirstDraw1000Tasks real_time 1000 first draw under 1 s (1,000 tasks)"
  "app_server_bench BM_CommandRoundTripReusedConnection real_time 20 a command under 20 ms"
  "app_server_bench BM_ServeBundle real_time 20 the bundle under 20 ms"
  "app_server_bench BM_ResidentMemory1000TasksWindowOpen rss_mb 80 memory under 80 MB"
  "app_server_bench BM_SigtermWithIdleConnection real_time 2000 the exit under 2 s"
  "app_server_bench BM_CommandsAmongBareLfHeadWaves worst_command_ms 1000 no command over 1 s among the waves"
  "app_server_bench BM_ScriptedModelStep real_time 10 a scripted step under 10 ms"
  "artifact_bench BM_ListFiveThousandArtifacts real_time 1000 5,000 files listed within 1 s"
  "artifact_bench BM_PreviewLargeWorkbook real_time 2000 a 12 MiB workbook previewed within 2 s"
  "shell_bench BM_StartToFirstPage real_time 300 start to first page under 300 ms"
  "shell_bench BM_IdleResidentMemory rss_mb 60 idle RSS under 60 MB"
  "task_registry_bench BM_ListTasks real_time 100 list() of 1,000 tasks under 100 ms"
  "task_registry_bench BM_BuildTaskTimeline real_time 20 a 30-step run's timeline under 20 ms"
  "telemetry_bench BM_Track real_time 0.002 track under 2 µs (median)"
  "telemetry_bench BM_RedactTextSecrets real_time 2 redacting 150,000 bytes under 2 ms (median)"
)

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
failed=()
missed=()  # "benchmark<TAB>figure<TAB>goal"
runs=0
# run NAME COMMAND...: runs one benchmark, notes it when it fails and notes
# the goals it printed as missed.
run() {
  local name=$1
  shift
  echo "== $name"
  local status log line
  runs=$((runs + 1))
  log="$logs/$runs.log"
  set +e
  "$@" | tee "$log"
  status=${PIPESTATUS[0]}
  set -e
  if [ "$status" != 0 ]; then
    echo "== $name failed (exit $status)"
    failed+=("$name (exit $status)")
  fi
  while IFS= read -r line; do
    missed+=("$name"$'\t'"${line%% (goal*}"$'\t'"$(sed -E 's/.*\(goal:? *(.*), missed\).*/\1/' <<<"$line")")
  done < <(grep -E '\(goal.*, missed\)' "$log" || true)
}

# gbench_missed PROGRAM JSON: notes the goals of PROGRAM its results miss.
gbench_missed() {
  local program=$1 results=$2 row name_of bench_name field limit goal figure shown
  for row in "${gbench_goals[@]}"; do
    read -r name_of bench_name field limit goal <<<"$row"
    [ "$name_of" = "$program" ] || continue
    # shellcheck disable=SC2016 # jq's variables
    figure=$(jq -r --arg bench "$bench_name" --arg field "$field" '
      [.benchmarks[] | select((.run_name // .name | split("/")[0]) == $bench)
        | select((.aggregate_name // "median") == "median")][0] // empty
      | if $field == "real_time" then
          .real_time * ({"ns": 0.000001, "us": 0.001, "ms": 1, "s": 1000}[.time_unit] // 1)
        else .[$field] end // empty' "$results" 2>/dev/null || true)
    [ -n "$figure" ] || continue
    if jq -e -n --argjson figure "$figure" --argjson limit "$limit" '$figure > $limit' >/dev/null; then
      if [ "$field" = real_time ]; then shown=$(printf '%s: %.4g ms' "$bench_name" "$figure"); else shown=$(printf '%s: %s %.4g' "$bench_name" "$field" "$figure"); fi
      missed+=("$program"$'\t'"$shown"$'\t'"$goal")
    fi
  done
}

# ocr_bench leaves its model inputs and its median here for the OCR anchor below.
export NORVA_OCR_BENCH_DIR="$build_dir/ocr-bench"
for bench in "$build_dir"/bench/*_bench; do
  name=$(basename "$bench")
  # Google Benchmark programs (those registering benchmarks) also leave their
  # results as JSON, for their goals.
  extra=()
  if grep -q RegisterBenchmarkInternal "$bench"; then extra=("--benchmark_out=$logs/$name.json" --benchmark_out_format=json); fi
  if [ "$name" = ocr_bench ]; then
    run "$name" taskset -c 0,1 "$bench" "${extra[@]}"  # two cores, as the OCR anchor below
  else
    run "$name" "$bench" "${extra[@]}"
  fi
  if [ -f "$logs/$name.json" ]; then gbench_missed "$name" "$logs/$name.json"; fi
done

# The front end in jsdom: the in-place patch against a full redraw, answers, tables, and the whole
# window with 1,000 tasks (needs frontend/node_modules: scripts/test-frontend.sh).
run "frontend (jsdom)" sh -c 'cd "$1/frontend" && npm run --silent bench' sh "$root"

# The whole window with 1,000 tasks on this build's norva, in headless Chromium.
run "frontend window (Chromium)" sh -c 'cd "$1/frontend" && NORVA_APP_BINARY="$2/app/norva" node e2e/window.bench.mjs' \
  sh "$root" "$build_dir"

# The OCR engine against the bare inference of its models under onnxruntime-node,
# on the same two cores. The package is fetched here only, into the build folder.
anchor() {
  local modules="$build_dir/ocr-anchor"
  if [ ! -d "$modules/node_modules/onnxruntime-node" ]; then
    mkdir -p "$modules"
    # Only the CPU build bundled in the package; nothing is fetched beside it.
    ONNXRUNTIME_NODE_INSTALL=skip npm install --silent --no-save --no-package-lock --prefix "$modules" \
      onnxruntime-node@1.30.0 >&2
  fi
  ORT_DISABLE_TELEMETRY=1 NODE_PATH="$modules/node_modules" taskset -c 0,1 node "$root/bench/ocr_anchor.js" "$NORVA_OCR_BENCH_DIR"
}
run "ocr anchor" anchor

echo "== benchmarks failed: ${#failed[@]}"
for name in "${failed[@]}"; do echo "   $name"; done
echo "== goals missed: ${#missed[@]}"
if [ ${#missed[@]} -gt 0 ]; then
  { printf 'benchmark\tfigure\tgoal\n'; printf '%s\n' "${missed[@]}"; } | column -t -s $'\t' | sed 's/^/   /'
fi
[ ${#failed[@]} = 0 ]
