// Module lorvane.node.
#include "modules.hpp"

namespace lorvane {

void node_statements(py::handle) {}

}  // namespace lorvane
