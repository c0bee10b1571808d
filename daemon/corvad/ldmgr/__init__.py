"""The load manager: policy base classes and bundled policies."""
