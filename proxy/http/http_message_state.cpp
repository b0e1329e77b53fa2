/*
 * The constructor and Reset set the framing fields to the same values, so a message after Reset is
 * framed like the first one of its direction.
 */
#include "http/http_message_state.h"

namespace Tqmr::QX::Proxy {

CHTTPMessageState::CHTTPMessageState(bool untilCloseInitially)
    : m_bChunked(false),
      m_remaining(0),
      m_bUntilClose(untilCloseInitially),
      m_bNoBody(false),
      m_bHasLength(false),
      m_bCloseAnnounced(false),
      m_statusCode(0),
      m_bUntilCloseInitially(untilCloseInitially) {}

void CHTTPMessageState::Reset() {
    m_bChunked = false;
    m_remaining = 0;
    // Back to the direction's default: a later response with no framing headers again runs until
    // the server closes.
    m_bUntilClose = m_bUntilCloseInitially;
    m_bNoBody = false;
    m_bHasLength = false;
    m_bCloseAnnounced = false;
    m_statusCode = 0;
}

}  // namespace Tqmr::QX::Proxy
