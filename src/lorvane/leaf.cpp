// Module lorvane.leaf: the node that holds a single root value.
#include "modules.hpp"

namespace lorvane {
namespace {

const Name n_isinstance{"isinstance"}, n_enum{"Enum"}, n_root{"root"}, n_value{"value"}, n_super{"super"},
    n_eq{"__eq__"};

// ConfigLeaf.__eq__(self, other); a[0] is the class from the `__class__` cell.
py::object leaf_eq(Globals g, Args a) {
    py::handle self = a[1], other = a[2];
    // Read into a local first, so that isinstance is looked up before Enum, as Python's
    // left-to-right order has it.
    py::object isinstance = g[n_isinstance];
    if (truthy(call(isinstance, other, g[n_enum]))) {
        py::object same = equals(g.attr(self, n_root), other);
        // Hands back the comparison's own result object, as Python's `or` does; other.value is
        // read only when the root did not equal the member itself.
        if (truthy(same)) return same;
        py::object root = g.attr(self, n_root);
        return equals(root, g.attr(other, n_value));
    }
    return g.method(call(g[n_super], a[0], self), n_eq, other);
}

}  // namespace

void leaf_statements(py::handle module) {
    Globals g(module.attr("__dict__"));
    from_import(g, "enum", {"Enum"});
    from_import(g, "pydantic", {"RootModel"});
    from_import(g, "lorvane.node", {"ConfigNode"});

    py::object class_cell = new_cell();
    // With RootModel first, the super call in leaf_eq searches it before ConfigNode. No metaclass
    // is named: ConfigNodeMeta, the more derived of the bases' metaclasses, is picked.
    py::tuple bases = py::make_tuple(g["RootModel"], g["ConfigNode"]);
    g.bind("ConfigLeaf", make_class(g, "ConfigLeaf", bases, py::dict(), [&](py::object ns) {
        ns["__eq__"] = Function(g, "__eq__", leaf_eq)
                           .qualname("ConfigLeaf.__eq__")
                           .class_cell(class_cell)
                           .pos("self").pos("other")
                           .make();
        ns["__classcell__"] = class_cell;
    }));
}

}  // namespace lorvane
