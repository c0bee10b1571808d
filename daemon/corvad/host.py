"""The daemon's one host object.

The daemon installs its host object once at start (a HostModel or a LocalHost
in this stand-in) and every Host() call returns that same object.
"""

_host = None


def Host():
    """Return the daemon's one host object."""
    if _host is None:
        raise RuntimeError("no host object installed: build a corvad.model.HostModel "
                           "or call corvad.host.set_host()")
    return _host


def set_host(host):
    """Install `host` as the one host object (None to uninstall); return the previous one."""
    global _host
    previous, _host = _host, host
    return previous
