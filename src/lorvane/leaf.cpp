// Module lorvane.leaf.
#include "modules.hpp"

namespace lorvane {

void leaf_statements(py::handle) {}

}  // namespace lorvane
