#!/usr/bin/env bash
# The Windows programs that scripts/check-windows-build made, free of Qt, run
# one after the other in one prefix: through scripts/windows-under-wine, which
# names wine in TAVIREL_WINE; check-windows-build lays the test service's
# authority into the root's CA bundle for it.
set -uo pipefail
wine=${TAVIREL_WINE:?run through scripts/windows-under-wine}
dir=${TAVIREL_WINDOWS_DIR:?run through scripts/check-windows-build}
build_dir=${TAVIREL_BUILD_DIR:?run through scripts/check-windows-build}
scratch=$(mktemp -d /tmp/tavirel-checks.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
status=0

run() {
    echo "windows-under-wine: $1.exe"
    timeout 300 "$wine" "$dir/$1.exe" </dev/null || { echo "windows-under-wine: $1.exe FAILED" >&2; status=1; }
}
run tst_datagram_io_windows
run tst_winsock_options_windows
run tst_credential_store_windows
run tst_file_replace_windows
run tst_hmac_sha256_windows
run tst_default_gateway_windows

# Ctrl+C from outside: SIGINT to the program, which wine hands on as
# CTRL_C_EVENT once the program has said it is ready. timeout hands the
# signal on to wine alone (--foreground): otherwise it signals its whole
# process group as well, and the program sees two Ctrl+C.
echo "windows-under-wine: tst_console_quit_windows.exe"
log=$scratch/console_quit.txt
timeout --foreground 300 "$wine" "$dir/tst_console_quit_windows.exe" </dev/null >"$log" 2>&1 &
program=$!
end=$(( $(date +%s) + 120 ))
until grep -q '^ready' "$log" || [ "$(date +%s)" -ge "$end" ]; do sleep 0.1; done
kill -INT "$program" 2>/dev/null || true
wait "$program" || status=1
cat "$log"

echo "windows-under-wine: the request outcomes through WinHTTP"
TAVIREL_WINHTTP_HOST="$wine $dir/winhttp_transport_host.exe" TAVIREL_TEST_CERTIFICATE_DIR=$dir/certificates \
    QT_QPA_PLATFORM=offscreen timeout 600 "$build_dir/bin/tst_transport_outcomes_winhttp" || status=1
exit $status
