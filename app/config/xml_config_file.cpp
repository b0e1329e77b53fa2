#include "config/xml_config_file.h"

#include <cstring>
#include <new>
#include <pugixml.hpp>

#include "config/xml_element.h"
#include "platform/code_page.h"

CXMLConfigFile::CXMLConfigFile() = default;

CXMLConfigFile::~CXMLConfigFile() = default;

bool CXMLConfigFile::Load() {
    if (!Open(kModeRead)) return false;
    if (!ReadAll()) {
        Close();
        return false;
    }
    // Taken as a zero-terminated string: a zero byte ends the text.
    std::string text(GetData().data(), strnlen(GetData().data(), GetData().size()));
    Close();
    if (!ParseDocument(text)) return false;
    if (!ReadValues()) {
        m_error = kErrorNoData;
        return false;
    }
    m_error = 0;
    return true;
}

bool CXMLConfigFile::Save() {
    if (!m_root && !ParseDocument(std::string())) return false;
    if (!WriteValues()) {
        m_error = kErrorNoData;
        return false;
    }
    std::string bytes;
    try {
        bytes = Vireo::Platform::Utf8ToCp932(IndentXml(m_root->GetXml()));
    } catch (const std::bad_alloc&) {
        m_error = kErrorNoMemory;
        return false;
    }
    if (!SetData(bytes.data(), bytes.size())) return false;
    if (!Open(kModeWrite)) return false;
    bool written = WriteAll();
    Close();
    if (!written) return false;
    m_error = 0;
    return true;
}

bool CXMLConfigFile::ParseDocument(const std::string& text) {
    try {
        auto document = std::make_shared<pugi::xml_document>();
        if (!text.empty()) {
            std::string utf8 = Vireo::Platform::Cp932ToUtf8(text);
            // The declaration's encoding is not used: the bytes were CP932 and are UTF-8 now.
            pugi::xml_parse_result parsed = document->load_buffer(
                utf8.data(), utf8.size(), pugi::parse_default, pugi::encoding_utf8);
            // A document that does not parse has no root, even if a part of it was read.
            if (!parsed) document->reset();
        }
        pugi::xml_node root = document->document_element();
        if (!root) {
            std::string name = GetRootName();
            if (name.empty()) return false;
            root = document->append_child(name.c_str());
            if (!root) return false;
        }
        m_root = std::make_unique<CXMLElement>(document, root.internal_object());
    } catch (const std::bad_alloc&) {
        m_error = kErrorNoMemory;
        return false;
    }
    m_error = 0;
    return true;
}

std::string CXMLConfigFile::IndentXml(std::string text) {
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) text += "\r\n";
    int depth = 0;
    bool previousOpening = false;
    std::size_t from = 0;  // just past the previous tag's ">"
    for (;;) {
        std::size_t lt = text.find('<', from);
        if (lt == std::string::npos) break;
        const char next = lt + 1 < text.size() ? text[lt + 1] : '\0';
        const bool closing = next == '/';
        if (closing) --depth;
        if (!(previousOpening && closing)) {
            std::string lead = "\r\n" + std::string(depth > 0 ? depth : 0, '\t');
            text.replace(from, lt - from, lead);
            lt = from + lead.size();
        }
        std::size_t gt = text.find('>', lt);
        // Mended: a self-closing tag ("<a/>") opens nothing, so it neither deepens the
        // following lines nor keeps the next closing tag on its line.
        const bool selfClosing = gt != std::string::npos && gt > lt && text[gt - 1] == '/';
        if (closing || selfClosing) {
            previousOpening = false;
        } else {
            previousOpening = true;
            if (next != '?') ++depth;
        }
        if (gt == std::string::npos) break;
        from = gt + 1;
    }
    return text;
}
