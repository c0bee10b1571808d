"""Policy base classes of the load manager.

A policy is one object that the daemon constructs without arguments and whose
hooks it calls: the VE hooks as VEs start, change and stop, and periodically
the balancing, KSM and THP hooks and every controller in `controllers`.

Constructors are cooperative: each one calls super().__init__() first, so in a
policy that joins several bases every base constructor runs once, in the order
of the policy's MRO, and Policy.__init__ (the common root) runs before any of
them does its own work.
"""
import logging

from corvad.host import Host


def get_logger(policy):
    """The logger a policy object gets; tests may patch this to record log calls."""
    return logging.getLogger("corvad.ldmgr." + type(policy).__name__)


class Policy:
    """Root of every load-manager policy."""

    def __init__(self):
        super().__init__()
        self.host = Host()
        self.logger = get_logger(self)
        # Callables the daemon runs periodically without arguments; each run
        # returns the delay in seconds before its next run.
        self.controllers = set()
        self.active_vm = 0  # running VMs; the daemon keeps it current
        self._policy_data = {}  # record class -> {host VE: record}, in attach order

    @staticmethod
    def controller(func):
        """Declare a policy method as a controller (use inside a class body).

        The method is returned unchanged, so reading it through a policy object
        gives a bound method that the policy adds to `controllers`.
        """
        if not callable(func):
            raise TypeError("controller must be callable, not %s" % type(func).__name__)
        return func

    # Per-policy record store: one record per record class and VE.

    def set_policy_data(self, ve, record):
        self._policy_data.setdefault(type(record), {})[ve] = record

    def get_policy_data(self, record_class):
        return list(self._policy_data.get(record_class, {}).values())

    def rm_policy_data(self, record_class, ve):
        self._policy_data.get(record_class, {}).pop(ve, None)

    # VE hooks. Overrides pass the call on with super().

    def ve_activated(self, ve):
        pass

    def ve_config_updated(self, ve):
        pass

    def ve_deactivated(self, ve):
        pass

    # Periodic hooks. The base answers mean "nothing to change"; the daemon
    # calls only the hooks that the policy itself defines.

    def update_numa_stats(self):
        pass

    def get_numa_migrations(self):
        return {}

    def get_low_memory_param(self):
        return None

    def update_ksm_stats(self):
        pass

    def get_ksm_params(self):
        return {}

    def get_thp_params(self):
        return {}


class NumaPolicy(Policy):
    """Base of NUMA placement policies.

    The NUMA policy is active while `numa_controller` is in `controllers`.
    Defines no KSM or THP hook, so a KSM class after it in a policy's bases
    answers those.
    """

    NUMA_CONTROLLER_DELAY = 60

    def __init__(self):
        super().__init__()
        self.numa_timeout = 60  # seconds to the next balancing pass
        self.controllers.add(self.numa_controller)

    def numa_controller(self):
        # Nothing to adjust here: staying registered keeps NUMA balancing on.
        # Discard it from `controllers` to switch the NUMA policy off.
        return self.NUMA_CONTROLLER_DELAY

    numa_controller = Policy.controller(numa_controller)


class KSMPolicy(Policy):
    """Base of policies that tune kernel same-page merging (and THP)."""


class StoragePolicy(Policy):
    """Base of storage policies; its hooks are not modelled by this stand-in."""
