// ConfigNode members: reading configuration files.
#include "node_members.hpp"

namespace lorvane {
namespace node {

}  // namespace node
}  // namespace lorvane
