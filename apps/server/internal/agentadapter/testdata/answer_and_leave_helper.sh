#!/bin/sh
# A one-shot agent program that answers at once and exits, leaving a helper behind that holds
# its output and error output (as a wrapper that starts a background service would). The
# helper's pid goes to the file $STUCK_PIDS.
sleep 300 &
echo $! >> "$STUCK_PIDS"
printf '<openai_response>{"role":"assistant","content":"answered"}</openai_response>\n'
