/*
 * Defines RpcTransport's defaulted destructor out of line, in this source file.
 */
#include "zelvatro/core/rpc_transport.hpp"

namespace zelvatro {

RpcTransport::~RpcTransport() = default;

}  // namespace zelvatro
