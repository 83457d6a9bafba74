#!/usr/bin/env bash
# Drives `tavrin-host --console` in a tmux pane as a person would: types commands, reads the screen, and checks
# the title, the exit status and that the terminal's settings are as before.
# usage: console_tmux.sh TAVRIN_HOST
set -euo pipefail
host=$1
command -v tmux >/dev/null || { echo "tmux is missing (run.sh installs it)"; exit 1; }
work=$(mktemp -d)
sock="$work/tmux.sock"
tmx() { tmux -S "$sock" "$@"; }
cleanup() { tmx kill-server 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    echo "---- screen ----"
    tmx capture-pane -p -S -200 -t t 2>/dev/null || true
    exit 1
}

# Waits until the screen (with its history) shows text; up to 30 s.
wait_for() {
    local text=$1 i
    for ((i = 0; i < 300; i++)); do
        if tmx capture-pane -p -S -200 -t t | grep -qF -- "$text"; then return 0; fi
        sleep 0.1
    done
    fail "never shown: $text"
}
# How often the screen shows text.
count() { tmx capture-pane -p -S -200 -t t | grep -cF -- "$1" || true; }

tmx -f /dev/null new-session -d -s t -x 120 -y 40 "env PS1='$ ' bash --norc --noprofile"
tmx set-option -t t history-limit 5000 >/dev/null
wait_for '$'
tmx send-keys -t t "stty -g > $work/before; $host --console; echo \$? > $work/status; stty -g > $work/after" Enter
wait_for 'Console Windows [1.0/1.0.0.0]'
wait_for 'frame:\>'
title=$(tmx display-message -p -t t '#{pane_title}')
[ "$title" = "Tavrin Command Prompt" ] || fail "title is '$title'"

tmx send-keys -t t 'help' Enter
wait_for 'logs.output=0/1'
wait_for 'wait'

tmx send-keys -t t 'echo "a b" c' Enter
wait_for '[a b]'
wait_for '[c]'

prompts=$(count 'frame:\>')
tmx send-keys -t t 'wait 30' Enter
wait_for 'wait 30'
sleep 0.5
tmx send-keys -t t Escape
# Escape brings the prompt back long before the 30 seconds are over.
for ((i = 0; i < 100; i++)); do
    [ "$(count 'frame:\>')" -gt "$prompts" ] && break
    sleep 0.1
done
[ "$(count 'frame:\>')" -gt "$prompts" ] || fail "Escape did not end the wait"

tmx send-keys -t t 'cd cmd' Enter
wait_for 'frame:\cmd>'
tmx send-keys -t t 'uname -s' Enter
wait_for 'Linux'
tmx send-keys -t t 'cd ..' Enter
wait_for 'cd ..'
tmx send-keys -t t 'setp logs.output=1' Enter
wait_for 'setp logs.output=1'
tmx send-keys -t t 'exit' Enter

for ((i = 0; i < 300; i++)); do
    [ -s "$work/after" ] && break
    sleep 0.1
done
[ -s "$work/after" ] || fail "the host did not end"
[ "$(cat "$work/status")" = 0 ] || fail "exit status $(cat "$work/status")"
cmp -s "$work/before" "$work/after" || fail "stty -g before: $(cat "$work/before") after: $(cat "$work/after")"
echo "console session: ok"
