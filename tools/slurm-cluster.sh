#!/usr/bin/env bash
# A one-node Slurm cluster on loopback, for the test of scans through a
# batch scheduler: `slurm-cluster.sh start DIR` starts munged, slurmctld
# and slurmd as root with their key, configuration, state and logs in DIR
# (a cluster name and ports of its own, so that clusters of other runs on
# the machine are left alone) and waits until the node takes jobs;
# `slurm-cluster.sh stop DIR` stops the daemons it started, by their PIDs.
# Clients find the cluster through SLURM_CONF=DIR/slurm.conf.
set -euo pipefail

command=${1:?usage: slurm-cluster.sh start|stop DIR}
dir=${2:?usage: slurm-cluster.sh start|stop DIR}

stop_daemons() {
  for daemon in slurmd slurmctld munged; do
    [ -f "$dir/$daemon.started" ] || continue
    pid=$(cat "$dir/$daemon.started")
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$dir/$daemon.started"
  done
}

# A TCP port of the loopback on which nothing listens.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 30000))
    [ -z "$(ss -Hltn "sport = :$port")" ] && { echo "$port"; return; }
  done
}

# Starts a daemon in the foreground mode, in the background, and keeps its PID.
start_daemon() {
  local name=$1
  shift
  "$@" >"$dir/$name.out" 2>&1 &
  echo $! >"$dir/$name.started"
}

case "$command" in
  stop)
    stop_daemons
    exit 0 ;;
  start) ;;
  *) echo "usage: slurm-cluster.sh start|stop DIR" >&2; exit 2 ;;
esac

mkdir -p "$dir/state" "$dir/spool" "$dir/munge"
chmod 700 "$dir" "$dir/munge"
head -c 1024 /dev/urandom >"$dir/munge/key"
chmod 400 "$dir/munge/key"
start_daemon munged /usr/sbin/munged --foreground --force --socket="$dir/munge/socket" \
  --key-file="$dir/munge/key" --pid-file="$dir/munge/pid" --log-file="$dir/munge/log" \
  --seed-file="$dir/munge/seed"
for _ in $(seq 100); do [ -S "$dir/munge/socket" ] && break; sleep 0.1; done

cpus=$(nproc)
[ "$cpus" -gt 2 ] && cpus=2
cat >"$dir/slurm.conf" <<EOF
ClusterName=tovl$$
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
AuthType=auth/munge
AuthInfo=socket=$dir/munge/socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MinJobAge=30
KillWait=5
NodeName=tovlnode NodeAddr=127.0.0.1 NodeHostname=localhost CPUs=$cpus RealMemory=4000 State=UNKNOWN
PartitionName=tovl Nodes=tovlnode Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$dir/slurm.conf
start_daemon slurmctld /usr/sbin/slurmctld -D -i -f "$SLURM_CONF"
start_daemon slurmd /usr/sbin/slurmd -D -N tovlnode -f "$SLURM_CONF"
for _ in $(seq 300); do
  state=$(sinfo -h -N -o '%T' 2>/dev/null || true)
  case "$state" in idle*) exit 0 ;; esac
  sleep 0.1
done
echo "the Slurm node did not come up (state: ${state:-none}); logs in $dir" >&2
for log in munge/log slurmctld.log slurmd.log slurmctld.out slurmd.out munged.out; do
  [ -f "$dir/$log" ] && { echo "== $log" >&2; tail -n 20 "$dir/$log" >&2; }
done
stop_daemons
exit 1
