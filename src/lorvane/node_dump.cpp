// ConfigNode members: YAML text with comments.
#include "node_members.hpp"

namespace lorvane {
namespace node {

}  // namespace node
}  // namespace lorvane
