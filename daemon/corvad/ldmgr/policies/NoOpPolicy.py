from corvad.ldmgr.policy import Policy


class NoOpPolicy(Policy):
    """Changes nothing: every hook keeps the base answer."""
