"""Fixtures for the performance policy tests."""


class MissingGlobal:
    """Removes a module global for the duration of a `with` block; the namespace comes back
    in its original order, since the order of a module's names is itself checked."""

    def __init__(self, module, name):
        self.namespace, self.name = vars(module), name

    def __enter__(self):
        self.saved = dict(self.namespace)
        del self.namespace[self.name]

    def __exit__(self, *exc):
        self.namespace.clear()
        self.namespace.update(self.saved)
