// Indented XML documents (see XMLWriter.h).
#include "Service/runtime/XMLWriter.h"

namespace {

// Builds an XML document as UTF-16 text in one growing buffer, mText, and converts it to UTF-8 on
// request. Opening and closing elements moves mDepth, which sets the indentation of each later
// line, so calls must pair up in nesting order. Only element text is escaped; names, version and
// encoding go in as given.
constexpr std::size_t kReservedCharacters = 1024;
constexpr LONG kIndentBlanks = 3;
constexpr const char16_t* kLineEnd = u"\r\n";

}  // namespace

XMLWriter::XMLWriter(const char16_t* version, const char16_t* encoding) {
    mText.reserve(kReservedCharacters);
    mText += u"<?xml version=\"";
    mText += version;
    mText += u"\" encoding=\"";
    mText += encoding;
    mText += u"\"?>";
    mText += kLineEnd;
}

XMLWriter::XMLWriter(const WString& text) : mText(text) {}

void XMLWriter::Indent() {
    // At depth 2 this adds 6 blanks. A negative depth must not reach the cast, where it would
    // become a huge length.
    if (mDepth > 0) {
        mText.append(static_cast<std::size_t>(mDepth * kIndentBlanks), u' ');
    }
}

void XMLWriter::OpenElement(const WString& element, bool endLine) {
    Indent();
    mText += u'<';
    mText += element;
    mText += u'>';
    if (endLine) {
        mText += kLineEnd;
    }
    ++mDepth;
}

void XMLWriter::CloseElement(const WString& name) {
    // Lowered before indenting so that the end tag gets the depth its start tag was written at.
    --mDepth;
    Indent();
    mText += u"</";
    mText += name;
    mText += u'>';
    mText += kLineEnd;
}

void XMLWriter::TextElement(const WString& name, const WString& text) {
    if (text.empty()) {
        EmptyElement(name);
        return;
    }
    Indent();
    mText += u'<';
    mText += name;
    mText += u'>';
    AppendEscaped(text);
    mText += u"</";
    mText += name;
    mText += u'>';
    mText += kLineEnd;
}

void XMLWriter::TextElement(const WString& name, const char16_t* text) {
    // Null counts as empty text and so ends up as a self-closing element.
    TextElement(name, text != nullptr ? WString(text) : WString());
}

void XMLWriter::EmptyElement(const WString& element) {
    Indent();
    mText += u'<';
    mText += element;
    mText += u"/>";
    mText += kLineEnd;
}

void XMLWriter::AppendEscaped(WStringView text) {
    // One pass over the input, so the ampersands it inserts are not escaped again.
    for (const char16_t c : text) {
        switch (c) {
        case u'&': mText += u"&amp;"; break;
        case u'<': mText += u"&lt;"; break;
        case u'>': mText += u"&gt;"; break;
        case u'"': mText += u"&quot;"; break;
        default: mText += c; break;
        }
    }
}

void XMLWriter::GetUTF8Text(std::string* out) const { *out = Utf16ToUtf8(mText); }
