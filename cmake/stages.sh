#!/bin/bash
# stages.sh: runs the stages of one of the README's commands, one make target
# each, in order, and prints at the end what each stage gave and how long it
# took, and where the log of a failed stage is.
#
#   stages.sh TITLE LOGDIR NAME:TARGET [NAME:TARGET...]
#
# Each stage's output goes to the terminal as it comes and to LOGDIR/NAME.log.
# The first stage that fails ends the run: the stages after it are listed as
# not run, and the exit status is that stage's. MAKE (from make) runs the
# targets; extra make arguments come through MAKEFLAGS as usual.
set -u
{  # read whole before it runs, so that an edit during a run does not change it
title=$1
logdir=$2
shift 2
make=${MAKE:-make}
mkdir -p "$logdir"
logdir=$(cd "$logdir" && pwd)

duration() {  # seconds -> "12m05s" or "41s"
    if [ "$1" -ge 60 ]; then
        printf '%dm%02ds' $(($1 / 60)) $(($1 % 60))
    else
        printf '%ds' "$1"
    fi
}

names=()
results=()
times=()
failed=0
start_all=$SECONDS
for stage in "$@"; do
    name=${stage%%:*}
    target=${stage#*:}
    names+=("$name")
    if [ "$failed" != 0 ]; then
        results+=("not run")
        times+=("")
        continue
    fi
    log=$logdir/$name.log
    echo "== $title: $name ($target), log in $log"
    start=$SECONDS
    "$make" --no-print-directory "$target" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    times+=("$(duration $((SECONDS - start)))")
    if [ "$status" = 0 ]; then
        results+=("passed")
    else
        results+=("FAILED")
        failed=$status
        failed_log=$log
    fi
done

echo
echo "== $title: summary ($(duration $((SECONDS - start_all))) in all)"
for i in "${!names[@]}"; do
    line=$(printf '  %-10s %-8s %s' "${names[$i]}" "${results[$i]}" "${times[$i]}")
    if [ "${results[$i]}" = FAILED ]; then
        line="$line   log: $failed_log"
    fi
    echo "$line"
done
exit "$failed"
}
