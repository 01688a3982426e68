# Sourced by the harness scripts (scripts/bench, scripts/reliability,
# scripts/cluster): building what they measure, and running them where the fixed
# ports 5432 and 8080 are private to the run. `root` is the repository's root.

# build_release [TARGET...]: builds the Release configuration in build-release/
# through scripts/build, without the tests (everything else when no target is
# given), printing one line per step.
build_release() {
  QB_TESTS=OFF "$root/scripts/build" release "$@"
}

# in_private_network [--sysctl NAME=VALUE]... [--nofile MIN] [--] COMMAND...:
# replaces this shell with COMMAND in a network namespace of its own, which has
# only a loopback device, brought up here. The sysctl values are set inside it;
# --nofile raises the descriptor limit to the hard limit and fails when that is
# below MIN. Needs root.
in_private_network() {
  local sysctls=() nofile=0
  while (($#)); do
    case $1 in
      --sysctl) sysctls+=("$2"); shift 2 ;;
      --nofile) nofile=$2; shift 2 ;;
      --) shift; break ;;
      *) break ;;
    esac
  done
  exec unshare --net -- bash -c '
    set -e
    nofile=$1
    shift
    sysctls=()
    while [[ $1 != -- ]]; do sysctls+=("$1"); shift; done
    shift
    ip link set lo up
    ((${#sysctls[@]} == 0)) || sysctl -q -w "${sysctls[@]}"
    if ((nofile > 0)); then
      ulimit -n "$(ulimit -Hn)"
      (($(ulimit -n) >= nofile)) ||
        { echo "the descriptor limit ($(ulimit -n)) is below $nofile" >&2; exit 1; }
    fi
    exec "$@"
  ' in_private_network "$nofile" "${sysctls[@]}" -- "$@"
}
