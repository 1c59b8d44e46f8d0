#!/bin/sh
# Records the Claude Code streams the stream tests replay: one print-mode turn per script, with
# the prompt on standard input as the runner gives it, offline against the fake model API.
# Run as root or as a user who may make namespaces: sh record.sh [OUTPUT FOLDER].
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tests=$(cd "$here/../.." && pwd)
claude="$tests/e2e/engines/node_modules/@anthropic-ai/claude-code-linux-x64/claude"
out=${1:-$here/streams}
[ -x "$claude" ] || { echo "the engines are not installed: run runner/tests/e2e/setup" >&2; exit 1; }
if [ -z "${RECORD_UNSHARED:-}" ]; then
  flags=-rn; [ "$(id -u)" = 0 ] && flags=-n
  exec env RECORD_UNSHARED=1 unshare $flags sh -c "ip link set lo up; exec sh '$0' '$out'"
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$out"

# Each hook answers as the runner's relay would: the session start is let be, the before-tool
# call allowed, or denied when the script's name says so.
cat > "$scratch/allow.sh" <<'HOOK'
#!/bin/sh
cat > /dev/null
printf '%s\n' '{"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"allowed here"}}'
HOOK
cat > "$scratch/deny.sh" <<'HOOK'
#!/bin/sh
cat > /dev/null
printf '%s\n' '{"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"No rm in this workspace."}}'
HOOK
printf '#!/bin/sh\ncat > /dev/null\n' > "$scratch/start.sh"
chmod +x "$scratch"/*.sh

turn() { # name, script, before-tool hook
  name=$1
  run="$scratch/$name"
  mkdir -p "$run/proj" "$run/home/.claude" "$run/tmp" "$run/logs"
  printf '%s' "$2" > "$run/script.json"
  cat > "$run/settings.json" <<JSON
{"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"$scratch/start.sh","timeout":10}]}],
 "PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"$scratch/$3","timeout":10}]}]}}
JSON
  : > "$run/logs/server.out"
  python3 "$tests/fakes/fake_anthropic.py" 0 "$run/logs" "$run/script.json" > "$run/logs/server.out" 2>&1 &
  server=$!
  until grep -q listening "$run/logs/server.out"; do sleep 0.1; done
  address=$(sed -n 's/^listening //p' "$run/logs/server.out")
  (cd "$run/proj" &&
    printf '%s\n' '{"type":"user","message":{"role":"user","content":"go"}}' |
    env -i PATH=/usr/bin:/bin HOME="$run/home" CLAUDE_CONFIG_DIR="$run/home/.claude" TMPDIR="$run/tmp" \
      ANTHROPIC_BASE_URL="http://$address" ANTHROPIC_API_KEY=sk-ant-dummy CLAUDE_CODE_MAX_RETRIES=0 \
      DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 \
      DISABLE_ERROR_REPORTING=1 \
      "$claude" -p --output-format stream-json --input-format stream-json --verbose \
      --include-partial-messages --include-hook-events --session-id 3f0c8a52-6f0e-4c2b-9d51-7a4e2b9c1d00 \
      --model haiku --settings "$run/settings.json" > "$out/$name.jsonl" 2> "$run/logs/stderr" ) ||
    echo "$name: claude exited $?" >&2
  kill "$server"
  # The recorded lines name the scratch folder; a fixed one keeps the fixtures stable.
  mapped=$(printf '%s' "$scratch" | tr '/.' '--')
  sed -i -e "s#$scratch#/scratch#g" -e "s#$mapped#-scratch#g" "$out/$name.jsonl"
}

turn tool '[{"tool":"Bash","input":{"command":"echo hi","description":"Print hi"}},{"text":"It printed hi."}]' allow.sh
turn subagent '[{"tool":"Task","input":{"description":"Look around","prompt":"inner-marker: list the folder","subagent_type":"general-purpose"}},{"for":"inner-marker","text":"The folder is empty."},{"text":"The subagent says the folder is empty."}]' allow.sh
turn deny '[{"tool":"Bash","input":{"command":"rm -rf build","description":"Remove build"}},{"text":"The hook refused."}]' deny.sh
turn error '[{"error":{"status":500,"type":"api_error","message":"boom"}}]' allow.sh
