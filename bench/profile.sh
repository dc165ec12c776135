#!/usr/bin/env bash
# Profiles velmo under the benchmark load with perf and prints where its CPU time goes.
#   bench/profile.sh [http|stdio] [tool] [concurrency] [calls]
# defaults: http get_supported_formats 16 60000. Needs perf (Debian: linux-perf) and the bench
# programs built (bench/run.sh builds them). BENCH_BUILD_DIR and VELMO_BIN as for bench/run.sh.
# The recording and the full report stay in a temp folder whose name is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

transport=${1:-http}
tool=${2:-get_supported_formats}
concurrency=${3:-16}
calls=${4:-60000}
build_dir=${BENCH_BUILD_DIR:-build}
velmo=${VELMO_BIN:-bin/velmo}
load=$build_dir/bench/mcp_load
for program in "$load" "$build_dir/bench/fake_backend" "$velmo"; do
  [[ -x $program ]] || { echo "profile: $program is missing" >&2; exit 1; }
done
command -v perf >/dev/null || { echo "profile: perf is missing (apt-get install linux-perf)" >&2; exit 1; }
load=$(realpath "$load")

work=$(mktemp -d /tmp/velmo-profile-XXXXXX)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

"$build_dir/bench/fake_backend" --port 0 >"$work/backend.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/backend.log" && break; sleep 0.05; done
backend_port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/backend.log")

# A throw-away installation, so no lock, log or setting of this checkout is touched.
mkdir -p "$work/install/bin"
cp "$velmo" "$work/install/bin/velmo"
port=$(free_port)
cat >"$work/install/.env" <<EOF
MCP_SERVER_HOST=127.0.0.1
MCP_SERVER_PORT=$port
PYTHON_GRPC_HOST=127.0.0.1
PYTHON_GRPC_PORT=$backend_port
PYTHON_AUTO_START=false
WEB_UI_ENABLED=false
LOGGING_LOG_DIRECTORY=$work/install/logs
EOF
load_args=(--tool "$tool" --concurrency "$concurrency" --calls "$calls" --warmup 1000 --settle-ms 0)

if [[ $transport == stdio ]]; then
  (cd "$work/install" && "$load" stdio "${load_args[@]}" --stderr "$work/velmo.err" -- \
    perf record -F 2000 -g --call-graph dwarf,32768 -o "$work/perf.data" bin/velmo --transport stdio) \
    | tee "$work/load.json"
else
  (cd "$work/install" && exec bin/velmo --transport http </dev/null >"$work/velmo.log" 2>&1) &
  velmo_pid=$!
  pids+=("$velmo_pid")
  until "$load" http --url "http://127.0.0.1:$port/mcp" --tool "$tool" --calls 1 --warmup 0 >/dev/null 2>&1; do
    kill -0 "$velmo_pid" || { echo "profile: velmo ended, see $work/velmo.log" >&2; exit 1; }
    sleep 0.1
  done
  "$load" http --url "http://127.0.0.1:$port/mcp" "${load_args[@]}" >"$work/load.json" &
  load_pid=$!
  sleep 1
  perf record -F 2000 -g --call-graph dwarf,32768 -p "$velmo_pid" -o "$work/perf.data" -- sleep 5 2>/dev/null
  wait "$load_pid"
  cat "$work/load.json"
fi

perf report -i "$work/perf.data" --children --sort sym --stdio -g none --percent-limit 2 2>/dev/null \
  | grep -v '^#' | grep -v '^$' | grep -v '(inlined)' | sed 's/  */ /g' | cut -c1-200 >"$work/report.txt"
echo
echo "CPU share (inclusive, own, symbol) of velmo under $transport $tool c=$concurrency:"
grep -E 'velmo::|httplib::|grpc::internal::Blocking|MessageToJson|nlohmann.*(dump|parse)|malloc|clone' \
  "$work/report.txt" | head -40
echo
echo "Recording and full report: $work"
