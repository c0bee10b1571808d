"""Fixed limits of the daemon."""

PAGE_SIZE = 4096  # bytes per memory page
