"""Stand-in for the corvad host daemon.

Just enough of corvad for the load-management policies to import, construct
and run: the policy base classes (corvad.ldmgr), the host object (corvad.host)
backed by a scriptable model (corvad.model) or by this machine's read-only
figures (corvad.localhost), and a main command (python3.9 -m corvad) that runs
the daemon's schedule of policy hooks and prints what it would apply.
"""
