// ConfigNode members: random, default-filled and placeholder samples.
#include "node_members.hpp"

namespace lorvane {
namespace node {

}  // namespace node
}  // namespace lorvane
