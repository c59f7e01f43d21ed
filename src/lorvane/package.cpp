// The package body of lorvane: the imports that gather its public names.
#include "modules.hpp"

namespace lorvane {

void package_statements(py::handle module) {
    Globals g(module.attr("__dict__"));
    from_import(g, "node", {"ConfigNode"}, 1);
    from_import(g, "leaf", {"ConfigLeaf"}, 1);
    from_import(g, "cli", {"UserSelect", "print_md"}, 1);
    from_import(g, "decorators", {"set_title", "set_doc", "set_discriminator", "add_multi_type_field"}, 1);
}

}  // namespace lorvane
