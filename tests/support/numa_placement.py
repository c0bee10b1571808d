"""The NUMA balancing policy with the state a statistics update leaves behind, set by hand.

The balancing pass, the VE hooks and the memory-pressure hook act on node weights, capacities
and home nodes; these helpers put that state in place directly, so that a test states the
figures it is about instead of deriving them from CPU counters. Built on support.numa.
"""
from corvad.ldmgr.policy import NumaPolicy
from corvad.model import GiB
from quonpolicies.QuonNumaPolicy import QuonNumaPolicy

from support import numa
from support.numa import NumaTestCase, make_policy, node_record, set_table, ve_record


def watch(reads, obj, label, *names):
    """Make every read of the attributes `names` of `obj` append (label, name) to `reads`."""
    return numa.watch(obj, label, reads, names, pairs=True)


class StoreRecorder(NumaPolicy):
    """Sits after QuonNumaPolicy in a policy's bases and records, in one list, the base hooks
    and the record store calls that reach it."""

    def __init__(self):
        self.calls = []
        super().__init__()

    def ve_activated(self, ve):
        self.calls.append(("base.ve_activated", ve))
        super().ve_activated(ve)

    def ve_config_updated(self, ve):
        self.calls.append(("base.ve_config_updated", ve))
        super().ve_config_updated(ve)

    def ve_deactivated(self, ve):
        self.calls.append(("base.ve_deactivated", ve))
        super().ve_deactivated(ve)

    def set_policy_data(self, ve, record):
        self.calls.append(("set_policy_data", ve, record))
        super().set_policy_data(ve, record)

    def get_policy_data(self, record_class):
        self.calls.append(("get_policy_data", record_class))
        return super().get_policy_data(record_class)

    def rm_policy_data(self, record_class, ve):
        self.calls.append(("rm_policy_data", record_class, ve))
        super().rm_policy_data(record_class, ve)


class RecordedPolicy(QuonNumaPolicy, StoreRecorder):
    """QuonNumaPolicy whose base hooks and record store calls are recorded."""


class PolicyCase(NumaTestCase):
    """NumaTestCase with a policy of `policy_class` and a node table set by hand."""

    policy_class = QuonNumaPolicy

    def setUp(self):
        super().setUp()
        if self.policy_class is not QuonNumaPolicy:
            self.policy = make_policy(self.policy_class)
            self.log = self.policy.logger

    def set_avg(self, cpu, mem):
        QuonNumaPolicy.AVG_LOADS.update(cpu=cpu, mem=mem)

    def set_nodes(self, weights, cpu=8.0, mem=16.0 * GiB):
        """Node records for the node ids of `weights` (id -> (cpu weight, mem weight)), in that
        order, with the given capacities and no VEs; `all_ves_data` starts empty."""
        table = set_table(self.policy, *[
            node_record(n, capacity={"cpu": cpu, "mem": mem},
                        load_weight={"mem": mem_weight, "cpu": cpu_weight})
            for n, (cpu_weight, mem_weight) in weights.items()])
        self.policy.all_ves_data = []
        return table

    def add_record(self, name, home, cpu=0.0, mem=0, rss=0, usage_node=None, **ve_figures):
        """A VE record homed on `home` (None: no home node) whose total use lies on its home
        node, standing in `all_ves_data` and in its home node's `ves`. `ve_figures` go to the
        model VE."""
        if usage_node is None:
            usage_node = {"cpu": {}, "mem": {}}
            for n in self.policy.node_info:
                usage_node["cpu"][n] = cpu if n == home else 0.0
                usage_node["mem"][n] = mem if n == home else 0
        pve = ve_record(self.host.add_ve(name, **ve_figures), node=home,
                        usage={"cpu": cpu, "mem": mem}, usage_node=usage_node, rss=rss)
        self.policy.all_ves_data.append(pve)
        if home is not None:
            self.policy.node_info[home].ves.append(pve)
        return pve

    def debug_texts(self):
        return self.log.texts("debug")
