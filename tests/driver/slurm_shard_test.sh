#!/usr/bin/env bash
# Three shards of the sample through a real Slurm job array, assembled by a later run into
# caches identical to those of a single run.
#
# Starts a single-node Slurm of its own: munged, slurmctld and slurmd in the foreground, as root,
# with a key, configuration, state and spool folders in a fresh temporary directory and ports
# that were free a moment before. Each daemon is stopped by the process id it was started with,
# whatever way the test ends. Without root the daemons cannot run as configured, so the test
# is skipped (status 77).
#
# Usage: slurm_shard_test.sh VELUCAST SAMPLE_DATA_DIR
set -euo pipefail
VELUCAST=$(readlink -f "${1:?usage: slurm_shard_test.sh VELUCAST SAMPLE_DATA_DIR}")
DATA=${2:?usage: slurm_shard_test.sh VELUCAST SAMPLE_DATA_DIR}
SKIP=77
SAMPLES=8  # few samples keep the three shards to a fraction of a second each

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the private Slurm runs its daemons as root"
  exit $SKIP
fi
for tool in mungekey munged slurmctld slurmd sbatch sinfo scancel ss; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup-deps.sh installs it)"; exit 1; }
done

D=$(mktemp -d /tmp/velucast-slurm.XXXXXX)
pids=()
cleanup() {
  local status=$?
  # Tasks still running after a time-out belong to slurmstepd, not to the daemons: cancel them
  # through the private controller first.
  if [ -n "${SLURM_CONF:-}" ]; then timeout 10 scancel --quiet --user=root 2>/dev/null || true; fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ $status -ne 0 ]; then
    for log in "$D"/log/*.log "$D"/munge/log/*.log "$D"/job-*.log; do
      [ -f "$log" ] && { echo "--- $log"; tail -20 "$log"; }
    done
  fi
  rm -rf "$D"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; exit 1; }

# A port that nothing listens on, from a range the system does not hand out on its own.
used_ports=$(ss -Htan | awk '{print $4}' | sed 's/.*://' | sort -u)
FreePort() {
  local port
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % 10000))
    if ! grep -qx "$port" <<<"$used_ports"; then
      used_ports+=$'\n'$port
      echo "$port"
      return
    fi
  done
  fail "no free port"
}
CTLD_PORT=$(FreePort)
SLURMD_PORT=$(FreePort)
HOST=$(hostname -s)

mkdir -p "$D"/munge/{run,log,lib} "$D"/state "$D"/spool "$D"/log "$D"/run "$D"/single
chmod 700 "$D"/munge
mungekey --create --keyfile="$D/munge/munge.key" --force >/dev/null
chmod 600 "$D/munge/munge.key"
munged -F --force --key-file="$D/munge/munge.key" --socket="$D/munge/run/munge.sock" \
  --pid-file="$D/munge/run/munged.pid" --log-file="$D/munge/log/munged.log" \
  --seed-file="$D/munge/lib/munged.seed" >"$D/log/munged-out.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$D/munge/run/munge.sock" ] && break; sleep 0.1; done
[ -S "$D/munge/run/munge.sock" ] || fail "munged did not start"

cat >"$D/slurm.conf" <<EOF
ClusterName=velucasttest
SlurmctldHost=$HOST(127.0.0.1)
SlurmctldPort=$CTLD_PORT
SlurmdPort=$SLURMD_PORT
AuthType=auth/munge
AuthInfo=socket=$D/munge/run/munge.sock
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$D/state
SlurmdSpoolDir=$D/spool
SlurmctldPidFile=$D/slurmctld.pid
SlurmdPidFile=$D/slurmd.pid
SlurmctldLogFile=$D/log/slurmctld.log
SlurmdLogFile=$D/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
NodeName=$HOST NodeAddr=127.0.0.1 CPUs=$(nproc) RealMemory=100 State=UNKNOWN
PartitionName=test Nodes=$HOST Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF="$D/slurm.conf"

slurmctld -D -f "$SLURM_CONF" >"$D/log/slurmctld-out.log" 2>&1 &
pids+=($!)
slurmd -D -f "$SLURM_CONF" -N "$HOST" >"$D/log/slurmd-out.log" 2>&1 &
pids+=($!)
state=""
for _ in $(seq 300); do
  state=$(sinfo -h -o %t 2>/dev/null || true)
  [ "$state" = "idle" ] && break
  sleep 0.1
done
[ "$state" = "idle" ] || fail "the node did not come up (state: '${state}')"

for dir in run single; do
  cp "$DATA/sample.3ds" "$D/$dir/scene.3ds"
  cp "$DATA/sample.hdr" "$D/$dir/probe.hdr"
done

# The job script as a user would write it: the task's own number of the array's count.
cat >"$D/job.sh" <<EOF
#!/bin/bash
exec "$VELUCAST" --shard "\${SLURM_ARRAY_TASK_ID}/\${SLURM_ARRAY_TASK_COUNT}" -s $SAMPLES \
  -3ds scene.3ds -hdr probe.hdr
EOF
timeout 120 sbatch --wait --quiet --array=1-3 --chdir="$D/run" -o "$D/job-%a.log" "$D/job.sh" \
  || fail "the job array did not finish well"
for i in 1 2 3; do
  grep -q " Shard $i of 3: computing " "$D/job-$i.log" || fail "task $i did not compute its shard"
done

(cd "$D/single" && "$VELUCAST" -nd -nc -s $SAMPLES -3ds scene.3ds -hdr probe.hdr >out.txt) \
  || fail "the single run failed"
(cd "$D/run" && "$VELUCAST" -nd -s $SAMPLES -3ds scene.3ds -hdr probe.hdr >out.txt) \
  || fail "the assembling run failed"
for cache in scene.3ds_4.dushc scene.3ds_4.dsshc; do
  grep -q " Assembling $cache from 3 shard parts." "$D/run/out.txt" || fail "$cache was not assembled"
  cmp "$D/single/$cache" "$D/run/$cache" || fail "$cache differs from the single run's"
done
echo "three shards through Slurm assembled caches identical to a single run"
