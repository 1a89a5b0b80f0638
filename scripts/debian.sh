# Which Debian the scripts build and run in, from TAVIREL_DEBIAN: unset or
# empty for Debian 13 (trixie, OBS 30.2), "testing" for Debian testing (the
# newest OBS). Sourced by lib.sh; every script that picks a root, a package
# list or a default build folder reads them from here. tavirel_also_test names
# the other root whose real-OBS and end-to-end tests the plain scripts/test
# runs as well, after its own.
case "${TAVIREL_DEBIAN:-}" in
    "")
        tavirel_suite=trixie
        tavirel_root_name="Debian 13 root"
        tavirel_also_test=testing
        tavirel_packages=$TAVIREL_TOP/scripts/buildroot.packages
        tavirel_roots=$TAVIREL_CACHE
        tavirel_default_build=$TAVIREL_TOP/build
        tavirel_apt_suites="trixie trixie-updates"
        tavirel_apt_conf=""
        ;;
    testing)
        tavirel_suite=testing
        tavirel_root_name="Debian testing root"
        tavirel_also_test=""
        tavirel_packages=$TAVIREL_TOP/scripts/buildroot-testing.packages
        # A folder of its own, so that neither root's clean-up of older
        # roots ever reaches the other.
        tavirel_roots=$TAVIREL_CACHE/testing
        tavirel_default_build=$TAVIREL_TOP/build-testing
        tavirel_apt_suites="testing"
        # Testing's Release is valid for a week only, and a mirror that keeps
        # a dated copy serves it past that; its signature is still checked.
        tavirel_apt_conf='Acquire::Check-Valid-Until "false";'
        ;;
    *)
        echo "error: TAVIREL_DEBIAN=$TAVIREL_DEBIAN is not known; leave it unset (Debian 13) or set it to testing" >&2
        exit 1
        ;;
esac
