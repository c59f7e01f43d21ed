// The package body of lorvane: the imports that gather its public names.
#include "modules.hpp"

namespace lorvane {

void package_statements(py::handle) {}

}  // namespace lorvane
