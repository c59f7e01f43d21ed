// The bodies of ConfigNode's members that live in files of their own beside node.cpp; the class body
// in node.cpp lists every member in order and names these bodies there.
#pragma once

#include "lorvane.hpp"

namespace lorvane {
namespace node {

// node_load.cpp: reading configurations.
py::object model_validate_yaml(Globals g, Args a);

// node_samples.cpp: random, default-filled and placeholder samples.
py::object mock(Globals g, Args a);
py::object mock_with_default(Globals g, Args a);
py::object mock_with_blank(Globals g, Args a);
py::object mock_cli(Globals g, Args a);

// node_dump.cpp: YAML text with comments.
py::object model_dump_yaml(Globals g, Args a);
py::object model_dump_mock_yaml(Globals g, Args a);
py::object add_comment_in_yaml(Globals g, Args a);

// node_web.cpp: validation results and the web router.
py::object get_validate_result(Globals g, Args a);  // (cls, data)
py::object get_api_router(Globals g, Args a);       // (cls, prefix)

}  // namespace node
}  // namespace lorvane
