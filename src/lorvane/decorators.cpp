// Module lorvane.decorators.
#include "modules.hpp"

namespace lorvane {

void decorators_statements(py::handle) {}

}  // namespace lorvane
