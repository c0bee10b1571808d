// The periodic rebalancing controller: while the node loads differ by more than 25 points it
// re-pins at most one VE per run, a queued VE first, else one from the busiest node.
#include "density.hpp"

namespace density {

namespace {

// `shuffle(names)`, read from the module at call time, so a run's order can be fixed.
void shuffle(const Globals& g, py::handle names) {
    g["shuffle"_n](names);
}

py::object controller_timeout(py::handle self) {
    return self.attr("_controller_timeout"_n);
}

// `self._QuonDensity__try_to_pin_ve(self._ves[ve_name], numa_usage)`
bool try_to_pin(py::handle self, py::handle ve_name, py::handle numa_usage) {
    py::object search = self.attr("_QuonDensity__try_to_pin_ve"_n);
    py::object ver = qrt::getitem(self.attr("_ves"_n), ve_name);
    return qrt::truth(search(ver, numa_usage));
}

}  // namespace

py::object private_controller(const Globals& g, py::handle self) {
    py::object numa_usage = self.attr("get_numa_usage"_n)();
    sort_by_load(g, numa_usage);
    py::object freest = qrt::getitem(numa_usage, qrt::integer(0));
    py::object busiest = qrt::getitem(numa_usage, qrt::integer(-1));

    py::object busiest_load = qrt::getitem(busiest, "load"_n);
    py::object spread = qrt::sub(busiest_load, qrt::getitem(freest, "load"_n));
    if (qrt::le(spread, qrt::integer(25))) {
        if (!qrt::truth(self.attr("_host_in_balance"_n))) debug(self)("Stop rebalancing VEs"_n);
        self.attr("_host_in_balance"_n) = py::bool_(true);
        return controller_timeout(self);
    }
    if (qrt::truth(self.attr("_host_in_balance"_n))) {
        debug(self)("Start rebalancing VEs among NUMA-nodes"_n);
        self.attr("_host_in_balance"_n) = py::bool_(false);
    }

    // A queued VE is searched for even if something pinned it meanwhile: the search may find
    // it a less loaded node.
    py::list unpinned_ves = qrt::steal(PySequence_List(self.attr("_unpinned_ves"_n).ptr()));
    shuffle(g, unpinned_ves);
    for (py::handle ve_name : unpinned_ves) {
        if (!qrt::contains(self.attr("_ves"_n), ve_name)) continue;
        py::object ver = qrt::getitem(self.attr("_ves"_n), ve_name);
        if (qrt::truth(ver.attr("numa_configured"_n)())) continue;
        debug(self)("Try to pin %r (from unpinned) on rebalance."_n, ve_name);
        if (try_to_pin(self, ve_name, numa_usage)) {
            self.attr("_unpinned_ves"_n).attr("discard"_n)(ve_name);
            return controller_timeout(self);
        }
    }

    py::list busiest_ves;
    py::object ves = self.attr("_ves"_n).attr("items"_n)();
    for (py::handle entry : ves) {
        py::object ve_name = qrt::getitem(entry, qrt::integer(0));
        py::object node_id = qrt::getitem(entry, qrt::integer(1)).attr("node_id"_n);
        if (qrt::eq(node_id, qrt::getitem(busiest, "node_id"_n))) busiest_ves.append(ve_name);
    }
    shuffle(g, busiest_ves);
    for (py::handle ve_name : busiest_ves) {
        debug(self)("Try to pin %r (from busiest) on rebalance."_n, ve_name);
        if (try_to_pin(self, ve_name, numa_usage)) return controller_timeout(self);
    }
    return controller_timeout(self);
}

py::object controller(const Globals&, py::handle self) {
    return qrt::with_lock(self.attr("_ves_lock"_n), [&] { return self.attr("_controller"_n)(); });
}

}  // namespace density
