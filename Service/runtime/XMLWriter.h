// Indented XML documents as UTF-16 text, yielded in UTF-8: the discovery
// documents of the HTTP server and the print server's queue list. One
// element per line, each line ended by CR LF and indented by three blanks
// per open element; element content is escaped ('&', '<', '>' and '"'),
// element texts (which may carry attributes) are written as given.
//
// Nothing here fails or logs.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <string>

class XMLWriter {
public:
    // A document starting with its declaration line:
    // <?xml version="VERSION" encoding="ENCODING"?> CR LF.
    XMLWriter(const char16_t* version, const char16_t* encoding);
    // A finished text as it is, without a declaration (sent as a document).
    explicit XMLWriter(const WString& text);

    // <element> (CR LF when `endLine`); one level deeper.
    void OpenElement(const WString& element, bool endLine = true);
    // One level up, then </name> CR LF.
    void CloseElement(const WString& name);
    // <name>text</name> CR LF, the text escaped; an empty (or null) text
    // is written as an empty element.
    void TextElement(const WString& name, const WString& text);
    void TextElement(const WString& name, const char16_t* text);
    // <element/> CR LF.
    void EmptyElement(const WString& element);
    // The text with "&amp;", "&lt;", "&gt;" and "&quot;" in place of
    // '&', '<', '>' and '"'; every other character as it is.
    void AppendEscaped(WStringView text);

    const WString& GetText() const { return mText; }
    void GetUTF8Text(std::string* out) const;

private:
    void Indent();

    WString mText;
    LONG mDepth = 0;
};
