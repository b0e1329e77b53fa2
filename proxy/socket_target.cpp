/*
 * Defines the out-of-line virtual destructor of the socket interface.
 */
#include "socket_target.h"

namespace Tqmr::QX::Proxy {

CSocketTarget::~CSocketTarget() = default;

}  // namespace Tqmr::QX::Proxy
