#!/bin/sh
# A scripted MCP server on stdio for the loader's tests. It answers initialize with the revision
# in FAKE_MCP_VERSION (default 2025-06-18) and lists two pages of tools: the first holds a tool
# named after its PATH, the second a tool named after FAKE_MCP_TOOL. Other requests get no answer.
# Before answering initialize it creates the file FAKE_MCP_TOUCH and waits (up to 30 s) for the
# file FAKE_MCP_WAIT_FOR, when these are set: two servers that wait for each other that way only
# both come up when they are started side by side.
version=${FAKE_MCP_VERSION:-2025-06-18}
while IFS= read -r line; do
  id=$(printf '%s' "$line" | sed -n 's/.*"id":\([0-9][0-9]*\).*/\1/p')
  case "$line" in
    *'"method":"initialize"'*)
      [ -n "$FAKE_MCP_TOUCH" ] && : > "$FAKE_MCP_TOUCH"
      if [ -n "$FAKE_MCP_WAIT_FOR" ]; then
        n=0
        while [ ! -e "$FAKE_MCP_WAIT_FOR" ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n + 1)); done
      fi
      printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":"%s","capabilities":{"tools":{}},"serverInfo":{"name":"fake","version":"1"}}}\n' "$id" "$version" ;;
    *'"method":"tools/list"'*'"cursor"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"tools":[{"name":"%s","inputSchema":{"type":"object"}}]}}\n' "$id" "$FAKE_MCP_TOOL" ;;
    *'"method":"tools/list"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"tools":[{"name":"%s","description":"d","inputSchema":{"type":"object"}}],"nextCursor":"page-2"}}\n' "$id" "$PATH" ;;
  esac
done
