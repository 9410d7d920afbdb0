#!/bin/sh
# An agent program that starts a helper of its own, as a real one starts shells and language
# servers, and then answers as the scripted stand-in does (the program $FAKE_CLI_AGENT, with the
# same arguments). The helper carries RUVO_HELPER_OF=$HELPER_MARK in its environment, so that a
# test can count the helpers still running, wherever their parents went.
RUVO_HELPER_OF="$HELPER_MARK" sleep 600 &
exec "$FAKE_CLI_AGENT" "$@"
