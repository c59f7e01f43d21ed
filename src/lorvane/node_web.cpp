// ConfigNode members: validation results and the web router.
#include "node_members.hpp"

namespace lorvane {
namespace node {

}  // namespace node
}  // namespace lorvane
