"""Policies bundled with the daemon."""
