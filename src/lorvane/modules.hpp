// The statements of each module of the package; the module table in entry.cpp lists them.
#pragma once

#include "lorvane.hpp"

namespace lorvane {

// Each runs a module's own statements in a module whose attributes are already set.
void package_statements(py::handle module);
void cli_statements(py::handle module);
void decorators_statements(py::handle module);
void leaf_statements(py::handle module);
void node_statements(py::handle module);
void utils_statements(py::handle module);

}  // namespace lorvane
