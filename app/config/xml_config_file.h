#pragma once

#include <memory>
#include <string>

#include "config/config_file.h"

class CXMLElement;

/// A configuration file read as an XML document with one root element. The bytes on disk are
/// CP932 whatever the declaration says; inside the program the text is UTF-8. Subclasses map
/// the root's children to their values through the hooks.
///
/// Threads: one thread at a time uses an object.
class CXMLConfigFile : public CConfigFile {
public:
    CXMLConfigFile();
    ~CXMLConfigFile() override;

    /// Reads the file and fills the subclass's values.
    virtual bool Load();
    /// Lets the subclass put its values into the tree, then writes the file.
    virtual bool Save();
    virtual bool ReadValues() = 0;
    virtual bool WriteValues() = 0;
    /// Name of the root made when the document has none.
    virtual std::string GetRootName() const = 0;

    /// The root element, null before Load or Save.
    CXMLElement* GetRoot() const { return m_root.get(); }

    /// The saved layout: a line break before every tag, one tab per level of depth, an element
    /// holding only text kept on one line, and a line break at the end.
    static std::string IndentXml(std::string text);

protected:
    /// Parses CP932 `text` (UTF-8 inside the program); text that is not XML leaves a document
    /// without a root, for which a root named GetRootName is made.
    bool ParseDocument(const std::string& text);

    std::unique_ptr<CXMLElement> m_root;
};
