/*
 * Wraps one node of a shared pugixml document so callers can find or add child elements and read
 * or replace their text. Every wrapper made here holds the same document pointer, so the tree
 * stays alive while any wrapper of it exists.
 */
#include "config/xml_element.h"

#include <pugixml.hpp>
#include <sstream>

namespace {

// Walks depth-first, so "<a>x<b>y</b>z</a>" gives "xyz"; comments and processing instructions add
// nothing.
void AppendText(const pugi::xml_node& node, std::string& out) {
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            out += child.value();
        } else if (child.type() == pugi::node_element) {
            AppendText(child, out);
        }
    }
}

}  // namespace

CXMLElement::CXMLElement(std::shared_ptr<pugi::xml_document> document, pugi::xml_node_struct* node)
    : m_document(std::move(document)), m_node(node) {}

CXMLElement::~CXMLElement() = default;

std::unique_ptr<CXMLElement> CXMLElement::GetChild(const std::string& name) {
    pugi::xml_node node(m_node);
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        // Only element children count and the match is case-sensitive, so a text node or an
        // element named "version" never matches "Version".
        if (child.type() == pugi::node_element && name == child.name()) {
            return std::make_unique<CXMLElement>(m_document, child.internal_object());
        }
    }
    return CreateChild(name);
}

std::unique_ptr<CXMLElement> CXMLElement::CreateChild(const std::string& name) {
    if (name.empty()) return nullptr;
    pugi::xml_node child = pugi::xml_node(m_node).append_child(name.c_str());
    if (!child) return nullptr;
    return std::make_unique<CXMLElement>(m_document, child.internal_object());
}

std::string CXMLElement::GetText() const {
    std::string text;
    AppendText(pugi::xml_node(m_node), text);
    return text;
}

bool CXMLElement::SetText(const std::string& text) {
    pugi::xml_node node(m_node);
    while (node.first_child()) node.remove_child(node.first_child());
    if (text.empty()) return true;
    return node.append_child(pugi::node_pcdata).set_value(text.c_str());
}

std::string CXMLElement::GetXml() const {
    std::ostringstream out;
    // Written as "<a></a>" rather than "<a/>": the indentation of the saved file reads every
    // tag that does not start with "</" as an opening one.
    pugi::xml_node(m_node).print(
        out, "",
        pugi::format_raw | pugi::format_no_declaration | pugi::format_no_empty_element_tags,
        pugi::encoding_utf8);
    return out.str();
}

std::string CXMLElement::GetName() const { return pugi::xml_node(m_node).name(); }
