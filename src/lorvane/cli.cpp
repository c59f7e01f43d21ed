// Module lorvane.cli.
#include "modules.hpp"

namespace lorvane {

void cli_statements(py::handle) {}

}  // namespace lorvane
