#!/usr/bin/env bash
# Starts Debian's dockerd for the tests when no Docker Engine answers on its socket, and waits
# until it does. Idempotent: with an engine already answering it does nothing. Quiet on success.
#
# Environment:
#   TARVO_DOCKERD_LOG       daemon log file            (default /var/log/tarvo-dockerd.log)
#   TARVO_DOCKERD_WAIT      seconds to wait for socket (default 60)
#   TARVO_DOCKERD_STORAGE   storage driver to try first (default overlay2; vfs is the fallback)
set -euo pipefail

SOCK=/var/run/docker.sock
LOG=${TARVO_DOCKERD_LOG:-/var/log/tarvo-dockerd.log}
WAIT=${TARVO_DOCKERD_WAIT:-60}
STORAGE=${TARVO_DOCKERD_STORAGE:-overlay2}
PIDFILE=/var/run/tarvo-dockerd.pid

die() { echo "start-dockerd: $*" >&2; exit 1; }
warn() { echo "start-dockerd: warning: $*" >&2; }

engine_answers() {
  [ -S "$SOCK" ] && curl -fsS --max-time 2 --unix-socket "$SOCK" http://localhost/_ping \
    >/dev/null 2>&1
}

if engine_answers; then
  exit 0
fi

command -v dockerd >/dev/null 2>&1 || die "dockerd not found (run scripts/install-deps.sh)"
command -v curl >/dev/null 2>&1 || die "curl not found"
if [ "$(id -u)" -ne 0 ]; then
  die "must run as root to start dockerd"
fi

# A daemon of ours may still be starting (a second call racing the first): wait for it instead
# of starting another one that would fight over the same state directory.
running_pid() {
  local pid
  [ -f "$PIDFILE" ] || return 1
  pid=$(cat "$PIDFILE" 2>/dev/null) || return 1
  [ -n "$pid" ] && [ -d "/proc/$pid" ] && grep -q dockerd "/proc/$pid/comm" 2>/dev/null &&
    echo "$pid"
}

wait_for_engine() {
  local pid=$1 deadline=$((SECONDS + WAIT))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if engine_answers; then return 0; fi
    if ! [ -d "/proc/$pid" ]; then return 2; fi
    sleep 0.2
  done
  return 1
}

# The sandbox may lack the modules or privileges the default bridge's NAT rules need. User-defined
# networks (where tests put their containers) only need the bridge itself, and nothing here may
# reach outside the machine anyway, so when iptables cannot work the daemon runs without it.
iptables_flags() {
  if command -v iptables >/dev/null 2>&1 && iptables -t nat -L -n >/dev/null 2>&1 &&
     iptables -t filter -L -n >/dev/null 2>&1; then
    return 0
  fi
  warn "iptables unusable here; starting dockerd with --iptables=false"
  echo "--iptables=false --ip-masq=false"
}

start_daemon() {
  local driver=$1 extra
  extra=$(iptables_flags)
  mkdir -p "$(dirname "$LOG")"
  {
    echo "=== $(date -u +%Y-%m-%dT%H:%M:%SZ) starting dockerd --storage-driver=$driver $extra"
  } >>"$LOG"
  # setsid + nohup: the daemon must outlive this script and the shell or CI step that ran it.
  # shellcheck disable=SC2086
  setsid nohup dockerd --storage-driver="$driver" --host="unix://$SOCK" $extra \
    </dev/null >>"$LOG" 2>&1 &
  echo $! >"$PIDFILE"
}

if pid=$(running_pid); then
  if wait_for_engine "$pid"; then exit 0; fi
  die "dockerd (pid $pid) did not answer on $SOCK within ${WAIT}s; see $LOG"
fi

# A socket left by a dead daemon makes the new one fail to bind.
if [ -S "$SOCK" ] && ! engine_answers; then
  rm -f "$SOCK"
fi

start_daemon "$STORAGE"
pid=$(cat "$PIDFILE")
rc=0
wait_for_engine "$pid" || rc=$?
if [ "$rc" -eq 0 ]; then exit 0; fi

if [ "$rc" -eq 2 ] && [ "$STORAGE" != vfs ]; then
  warn "dockerd exited with storage driver $STORAGE; retrying with vfs (slow, large images)"
  rm -f "$SOCK"
  start_daemon vfs
  pid=$(cat "$PIDFILE")
  rc=0
  wait_for_engine "$pid" || rc=$?
  if [ "$rc" -eq 0 ]; then exit 0; fi
fi

if [ "$rc" -eq 2 ]; then
  echo "start-dockerd: dockerd exited; last lines of $LOG:" >&2
  tail -n 20 "$LOG" >&2 || true
  exit 1
fi
die "dockerd (pid $pid) did not answer on $SOCK within ${WAIT}s; see $LOG"
