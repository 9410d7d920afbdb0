#!/bin/sh
# An agent program that gets stuck in the middle of a question and leaves a helper behind that
# holds its output, as a wrapper script around a real agent might. It reads only the first
# kilobyte of the question and then neither reads nor answers again, so a longer question fills
# the pipe and blocks whoever writes it.
#   app-server (first argument): answers "initialize" (id 1) and "thread/start" (id 2) first.
#   anything else: the stream-json mode; the question is the first line it reads.
# Its own pid and the helper's go to the file $STUCK_PIDS, one a line; "asked" is appended to
# $STUCK_LOG once the question has begun to arrive.
echo $$ >> "$STUCK_PIDS"
sleep 300 &
echo $! >> "$STUCK_PIDS"
if [ "$1" = app-server ]; then
  read -r line
  printf '{"jsonrpc":"2.0","id":1,"result":{}}\n'
  read -r line
  read -r line
  printf '{"jsonrpc":"2.0","id":2,"result":{"thread":{"id":"thr-stuck"}}}\n'
fi
dd bs=1024 count=1 of=/dev/null 2>/dev/null
echo asked >> "$STUCK_LOG"
wait
