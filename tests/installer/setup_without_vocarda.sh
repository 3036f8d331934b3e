#!/usr/bin/env bash
# SetUp on a machine without Vocarda: the message, exit code 1, no window. A command line it
# cannot take is named with the usage (exit code 2) before it looks for Vocarda at all.
set -uo pipefail
setup=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export QRVN_ROOT=$root
unset DISPLAY
"$setup" 2>"$root/err"
code=$?
if [ "$code" -ne 1 ]; then
  echo "expected exit code 1, got $code"; cat "$root/err"; exit 1
fi
expected="MessageBox: Установка Vocarda CTI: Перед установкой Vocarda CTI необходимо установить программу Vocarda."
if ! grep -qxF "$expected" "$root/err"; then
  echo "message missing; stderr was:"; cat "$root/err"; exit 1
fi

"$setup" /S 2>"$root/err"
code=$?
if [ "$code" -ne 2 ]; then
  echo "a bad argument: expected exit code 2, got $code"; cat "$root/err"; exit 1
fi
if ! grep -qF "SetUp: The following argument was not expected: /S" "$root/err" ||
   ! grep -qxF "Usage: SetUp [OPTIONS]" "$root/err" || grep -qF "MessageBox" "$root/err"; then
  echo "a bad argument: wrong error output:"; cat "$root/err"; exit 1
fi
echo "ok"
