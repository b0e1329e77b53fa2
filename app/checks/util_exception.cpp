/*
 * Defines the command runner's exception, which keeps a message and a code; what hands back the
 * message's characters.
 */
#include "checks/util_exception.h"

namespace Tqmr::Util {

CUtilException::CUtilException(std::string message, int code)
    : m_message(std::move(message)), m_code(code) {}

CUtilException::~CUtilException() = default;

const char* CUtilException::what() const noexcept { return m_message.c_str(); }

}  // namespace Tqmr::Util
