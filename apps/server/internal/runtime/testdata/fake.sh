#!/bin/sh
# A stand-in for the external programs the runtime's tools run (jux, zuk, xdg-open), for tests.
#
# Usage: fake.sh NAME ARGS...   (the files jux, zuk and xdg-open here call it with their name)
#
# Every run is recorded in a new folder $RUVO_FAKE_DIR/NAME.N (N = 1, 2, ... in order of start):
#   args   the arguments, each followed by a NUL byte
#   pid    the process id of this run (the leader of its process group when started as one)
#   stdin  everything read from standard input
# Then it answers from the reply files in $RUVO_FAKE_DIR, the first that exists of
# NAME.ARG1.KIND and NAME.KIND, for each KIND:
#   sleep  seconds to wait before answering (in a child process, so a kill must reach the group)
#   out    copied to standard output
#   err    copied to standard error
#   exit   the exit status (default 0)
# Without RUVO_FAKE_DIR it fails with exit status 97.
name=$1
shift
dir=${RUVO_FAKE_DIR:?RUVO_FAKE_DIR is not set}
[ -d "$dir" ] || exit 97

n=1
while ! mkdir "$dir/$name.$n" 2>/dev/null; do
  n=$((n + 1))
done
rec="$dir/$name.$n"
echo $$ >"$rec/pid"
printf '%s\0' "$@" >"$rec/args.tmp"
cat >"$rec/stdin.tmp"
mv "$rec/stdin.tmp" "$rec/stdin"
mv "$rec/args.tmp" "$rec/args"

reply() {
  if [ -f "$dir/$name.$1.$2" ]; then
    echo "$dir/$name.$1.$2"
  elif [ -f "$dir/$name.$2" ]; then
    echo "$dir/$name.$2"
  fi
}

f=$(reply "$1" sleep)
[ -n "$f" ] && sleep "$(cat "$f")"
f=$(reply "$1" out)
[ -n "$f" ] && cat "$f"
f=$(reply "$1" err)
[ -n "$f" ] && cat "$f" >&2
f=$(reply "$1" exit)
if [ -n "$f" ]; then
  exit "$(cat "$f")"
fi
exit 0
