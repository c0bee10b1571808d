// The periodic rebalancing controller: while the node loads differ by more than 25 points it
// re-pins at most one VE per run, a queued VE first, else one from the busiest node.
#include "density.hpp"

namespace density {

namespace {

// `shuffle(names)`, read from the module at call time, so a run's order can be fixed.
void shuffle(const Globals& g, py::handle names) {
    qrt::call(g["shuffle"_n], names);
}

py::object controller_timeout(py::handle self) {
    return qrt::getattr(self, "_controller_timeout"_n);
}

// `self._QuonDensity__try_to_pin_ve(self._ves[ve_name], numa_usage)`
bool try_to_pin(py::handle self, py::handle ve_name, py::handle numa_usage) {
    qrt::Method search = qrt::method(self, "_QuonDensity__try_to_pin_ve"_n);
    py::object ver = qrt::getitem(qrt::getattr(self, "_ves"_n), ve_name);
    return qrt::truth(search(ver, numa_usage));
}

}  // namespace

py::object private_controller(const Globals& g, py::handle self) {
    py::object numa_usage = qrt::method(self, "get_numa_usage"_n)();
    sort_by_load(g, numa_usage);
    py::object freest = qrt::getitem(numa_usage, qrt::integer(0));
    py::object busiest = qrt::getitem(numa_usage, qrt::integer(-1));

    py::object busiest_load = qrt::getitem(busiest, "load"_n);
    py::object spread = qrt::sub(busiest_load, qrt::getitem(freest, "load"_n));
    if (qrt::le(spread, qrt::integer(25))) {
        if (!qrt::truth(qrt::getattr(self, "_host_in_balance"_n))) {
            debug(self)("Stop rebalancing VEs"_n);
        }
        qrt::setattr(self, "_host_in_balance"_n, qrt::boolean(true));
        return controller_timeout(self);
    }
    if (qrt::truth(qrt::getattr(self, "_host_in_balance"_n))) {
        debug(self)("Start rebalancing VEs among NUMA-nodes"_n);
        qrt::setattr(self, "_host_in_balance"_n, qrt::boolean(false));
    }

    // A queued VE is searched for even if something pinned it meanwhile: the search may find
    // it a less loaded node. The lists go to `shuffle`, which may keep them: they are walked as
    // the interpreter walks a list, so whatever grows them meanwhile is walked too.
    py::object unpinned_ves = qrt::list(g, qrt::getattr(self, "_unpinned_ves"_n));
    shuffle(g, unpinned_ves);
    for (py::handle ve_name : qrt::iterate(unpinned_ves)) {
        if (!qrt::contains(qrt::getattr(self, "_ves"_n), ve_name)) continue;
        py::object ver = qrt::getitem(qrt::getattr(self, "_ves"_n), ve_name);
        if (qrt::truth(qrt::method(ver, "numa_configured"_n)())) continue;
        debug(self)("Try to pin %r (from unpinned) on rebalance."_n, ve_name);
        if (try_to_pin(self, ve_name, numa_usage)) {
            qrt::method(qrt::getattr(self, "_unpinned_ves"_n), "discard"_n)(ve_name);
            return controller_timeout(self);
        }
    }

    py::object busiest_ves = qrt::new_list();
    for (auto [ve_name, ver] : qrt::items(qrt::getattr(self, "_ves"_n))) {
        py::object node_id = qrt::getattr(ver, "node_id"_n);
        if (qrt::eq(node_id, qrt::getitem(busiest, "node_id"_n))) {
            qrt::list_append(busiest_ves, ve_name);
        }
    }
    shuffle(g, busiest_ves);
    for (py::handle ve_name : qrt::iterate(busiest_ves)) {
        debug(self)("Try to pin %r (from busiest) on rebalance."_n, ve_name);
        if (try_to_pin(self, ve_name, numa_usage)) return controller_timeout(self);
    }
    return controller_timeout(self);
}

py::object controller(const Globals&, py::handle self) {
    return qrt::with_lock(qrt::getattr(self, "_ves_lock"_n),
                          [&] { return qrt::method(self, "_controller"_n)(); });
}

}  // namespace density
