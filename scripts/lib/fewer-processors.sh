#!/usr/bin/env bash
# Runs a command again on two of the processors this process may use and
# then on one (with taskset), so that what depends on their number is tried
# on a small machine too. Fails if either run fails. With one processor
# allowed, the run on two is left out, saying so.
#   scripts/lib/fewer-processors.sh COMMAND ARGS...
set -uo pipefail
# The first two processors of the affinity list ("0-14", "3,5-7").
cpus=()
IFS=, read -ra ranges < <(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status)
for range in "${ranges[@]}"; do
    for ((cpu = ${range%-*}; cpu <= ${range#*-} && ${#cpus[@]} < 2; cpu++)); do
        cpus+=("$cpu")
    done
done
if [ ${#cpus[@]} -eq 0 ]; then
    echo "fewer-processors: cannot read the processors this process may use" >&2
    exit 1
fi
status=0
if [ ${#cpus[@]} -ge 2 ]; then
    echo "fewer-processors: on 2 processors (taskset -c ${cpus[0]},${cpus[1]}): $*"
    taskset -c "${cpus[0]},${cpus[1]}" "$@" || status=1
else
    echo "fewer-processors: one processor allowed; the run on 2 is left out"
fi
echo "fewer-processors: on 1 processor (taskset -c ${cpus[0]}): $*"
taskset -c "${cpus[0]}" "$@" || status=1
exit "$status"
