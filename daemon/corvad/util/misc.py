"""Small helpers."""


def parse_range_list(text):
    """Turn a sysfs range list such as "0-3,8,10-11\\n" into [0, 1, 2, 3, 8, 10, 11].

    Blank text (a CPU-less node's list is just a line feed) gives [].
    A malformed item raises ValueError.
    """
    ids = []
    for item in text.strip().split(","):
        item = item.strip()
        if not item:
            continue
        first, dash, last = item.partition("-")
        lo = int(first)
        hi = int(last) if dash else lo
        if hi < lo:
            raise ValueError("bad range %r" % item)
        ids.extend(range(lo, hi + 1))
    return ids


def format_range_list(ids):
    """The inverse of parse_range_list, without the line feed: [0, 1, 2, 5] -> "0-2,5"."""
    items = []
    for i in ids:
        if items and items[-1][1] == i - 1:
            items[-1][1] = i
        else:
            items.append([i, i])
    return ",".join(str(lo) if lo == hi else "%d-%d" % (lo, hi) for lo, hi in items)
