#!/usr/bin/env bash
# Checks that the runner never takes a broken guest for a pass: a failing
# test, a kernel panic, a test past its limit and a guest that stops answering
# each fail with their own message, and so does a guest test program whose
# filter selects no test. The guests run at once.
#
#   test/vm/selftest.sh --bed DIR [--guest-test PROGRAM]
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[ "${1:-}" = --bed ] && [ -n "${2:-}" ] || { echo "usage: $0 --bed DIR [--guest-test PROGRAM]" >&2; exit 2; }
bed=$2
guest_test=
[ "${3:-}" = --guest-test ] && guest_test=${4:-}
out=$(mktemp -d "${TMPDIR:-/tmp}/lunbridge-vm-selftest.XXXXXX")
trap 'rm -rf "$out"' EXIT

# name | runner options | guest command | expected message (extended regex)
cases=(
  "fail||sh -c 'echo boom-in-guest; exit 7'|FAIL: the test failed in the guest: fail \\(test exit status 7\\)"
  "panic||sh -c 'echo c >/proc/sysrq-trigger; sleep 30'|FAIL: the guest kernel panicked"
  "limit|--test-timeout 3|sleep 60|FAIL: the test failed in the guest: fail \\(test exit status 124\\)"
  "hang|--timeout 40 --test-timeout 300|sleep 600|FAIL: the guest (hung: no verdict|never reached /init) within 40 s"
)
if [ -n "$guest_test" ]; then
  name=$(basename "$guest_test")
  cases+=("nothing|--copy $guest_test|$name --gtest_filter=NoSuchSuite.*|FAIL: the test failed in the guest: fail \\(test exit status 1\\)")
fi

pids=()
for c in "${cases[@]}"; do
  IFS='|' read -r name opts cmd _ <<<"$c"
  # shellcheck disable=SC2086
  "$here/run-guest.sh" --bed "$bed" --name "selftest-$name" --lun 1:16M $opts -- sh -c "$cmd" \
    >"$out/$name.out" 2>&1 &
  pids+=($!)
done

failed=0
i=0
for c in "${cases[@]}"; do
  IFS='|' read -r name _ _ want <<<"$c"
  rc=0
  wait "${pids[$i]}" || rc=$?
  i=$((i + 1))
  if ((rc != 1)); then
    echo "selftest $name: runner exit status $rc, expected 1"
  elif ! grep -qE "$want" "$out/$name.out"; then
    echo "selftest $name: no line '$want'"
  elif ! grep -qF "===== console of guest" "$out/$name.out"; then
    echo "selftest $name: the console was not shown"
  else
    echo "selftest $name: ok ($(grep -oE "$want" "$out/$name.out" | head -1))"
    continue
  fi
  failed=1
  sed 's/^/    | /' "$out/$name.out"
done
if ! grep -qF boom-in-guest "$out/fail.out"; then
  echo "selftest fail: the test's own output is missing from the shown console"
  failed=1
fi
if [ -n "$guest_test" ] && ! grep -qF "no test was executed" "$out/nothing.out"; then
  echo "selftest nothing: the guest program did not say that it executed no test"
  failed=1
fi
exit $failed
