/*
 * Keeps message formats in an ordered map keyed by number; unknown numbers load as empty.
 */
#include "message_table.h"

#include <utility>

void CMessageTable::Set(unsigned id, std::string format) { m_formats[id] = std::move(format); }

std::string CMessageTable::Load(unsigned id) const {
    const auto it = m_formats.find(id);
    return it == m_formats.end() ? std::string() : it->second;
}
