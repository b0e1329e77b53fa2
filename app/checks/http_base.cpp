/*
 * Gives the HTTP client interface its default lifetime, an empty progress hook and the atomic
 * cancel flag's accessors.
 */
#include "checks/http_base.h"

namespace Tqmr {
namespace Util {

CHttpBase::CHttpBase() = default;

CHttpBase::~CHttpBase() = default;

void CHttpBase::OnBodyRead(std::uint32_t) {}

// Only raises the flag; the request thread stops at its next check.
void CHttpBase::Cancel() { m_cancelled.store(true); }

bool CHttpBase::Cancelled() const { return m_cancelled.load(); }

void CHttpBase::ResetCancel() { m_cancelled.store(false); }

}  // namespace Util
}  // namespace Tqmr
