# Sourced by the scripts that run long tools (apt, CMake, the compiler): each such
# tool runs as one step, which prints one line, keeps the tool's whole output in a
# log file, and shows the part that explains a failure only when the step fails.
# QB_VERBOSE=1 shows every tool's whole output as it runs instead.

# step LOG TEXT COMMAND...: prints "TEXT", runs COMMAND with its output appended
# to LOG (standard input from /dev/null) and returns its status. On failure it
# prints, on standard error, the first errors of this step's output (lines
# that GCC, CMake, make or apt mark as errors) or else its last lines, and the
# log's path.
step() {
  local log=$1 text=$2
  shift 2
  echo "$text"
  if [[ ${QB_VERBOSE:-} == 1 ]]; then
    "$@" </dev/null
    return
  fi
  mkdir -p "$(dirname "$log")"
  local start=1
  [[ ! -f $log ]] || start=$(($(wc -l <"$log") + 2))
  printf '== %s: %s\n' "$(date -u '+%F %T UTC')" "$*" >>"$log"
  local status=0
  "$@" </dev/null >>"$log" 2>&1 || status=$?
  ((status != 0)) || return 0
  local own errors
  own=$(tail -n "+$start" "$log")
  errors=$(grep -m 1 -A 30 -E ': (fatal )?error:|^CMake Error|^E: |\*\*\* ' <<<"$own" || true)
  {
    if [[ -n $errors ]]; then
      echo "-- the first errors:"
      head -n 30 <<<"$errors"
    else
      echo "-- the last lines:"
      tail -n 30 <<<"$own"
    fi
    echo "-- failed with status $status; the whole output is in $log"
  } >&2
  return "$status"
}
