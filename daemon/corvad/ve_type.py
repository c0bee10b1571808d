"""Kinds of VE the daemon manages."""

VE_TYPE_CT = 0        # container
VE_TYPE_VM = 1        # virtual machine
VE_TYPE_SERVICE = 2   # the host's own service VE; never placed by NUMA policies

VE_TYPE_NAMES = {
    VE_TYPE_CT: "container",
    VE_TYPE_VM: "vm",
    VE_TYPE_SERVICE: "service",
}
