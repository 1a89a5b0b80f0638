#!/usr/bin/env python3
"""The OBS module's dynamic symbols are exactly the entry points OBS looks
up by name: none missing (a name the version script lists but the code does
not define is dropped without a word), nothing of the dock or engine leaked.

    module_exports.py MODULE.so
"""

import subprocess
import sys

ENTRY_POINTS = {"obs_module_set_pointer", "obs_module_ver", "obs_module_set_locale", "obs_module_free_locale",
                "obs_module_get_string", "obs_module_description", "obs_module_load", "obs_module_unload",
                "obs_module_post_load"}


def main():
    listing = subprocess.run(["nm", "-D", "--defined-only", sys.argv[1]], check=True, capture_output=True,
                             text=True).stdout
    exported = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    missing, extra = ENTRY_POINTS - exported, exported - ENTRY_POINTS
    print("exported: %s" % ", ".join(sorted(exported)))
    if missing or extra:
        print("FAIL: missing %s, not to be exported %s" % (sorted(missing), sorted(extra)))
        raise SystemExit(1)
    print("PASS")


if __name__ == "__main__":
    main()
