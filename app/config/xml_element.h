#pragma once

#include <memory>
#include <string>

namespace pugi {
class xml_document;
struct xml_node_struct;
}  // namespace pugi

/// One element of a configuration document. It shares ownership of the document, so the
/// document lives as long as any element of it. Text goes in and out as UTF-8.
///
/// Threads: one thread at a time uses a document and all its elements.
class CXMLElement final {
public:
    CXMLElement(std::shared_ptr<pugi::xml_document> document, pugi::xml_node_struct* node);
    ~CXMLElement();

    /// The first child element named exactly `name`; when there is none, a new empty one is
    /// appended (CreateChild). Null only when that fails.
    std::unique_ptr<CXMLElement> GetChild(const std::string& name);
    /// Appends a new empty child element named `name`.
    std::unique_ptr<CXMLElement> CreateChild(const std::string& name);
    /// The text of the element and of all its descendants, in document order.
    std::string GetText() const;
    /// Replaces the element's content with one text node.
    bool SetText(const std::string& text);
    /// The element serialised without any added layout; an empty element is written as an
    /// opening and a closing tag, never as "<name/>".
    std::string GetXml() const;
    std::string GetName() const;

private:
    std::shared_ptr<pugi::xml_document> m_document;
    pugi::xml_node_struct* m_node;
};
