// Names of the node-graph enumerations, for logs and dumps ("%v").

#include "nodes/types.h"

namespace nodes {

}  // namespace nodes
