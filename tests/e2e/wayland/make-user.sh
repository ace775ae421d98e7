#!/bin/sh
# The unprivileged user that runs the Wayland compositors in the end-to-end
# tests (they refuse root). Run as root; does nothing when the user is there.
set -eu
user=${QVO_E2E_USER:-qvo-e2e}
[ "$(id -u)" -eq 0 ] || exit 0
id "$user" >/dev/null 2>&1 && exit 0
/usr/sbin/useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
