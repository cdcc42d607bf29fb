// Flat XML element helpers.
#include "Service/runtime/xml_parse.h"

#include "Common/debug_out.h"

namespace {

// Writes and reads runs of <tag>value</tag> by plain text search. The setters append to the
// document through one helper and differ only in whether the content is escaped first. Each getter
// locates its element with XML_FindElementW and then converts the raw content: strings and list
// pieces are unescaped, numbers go through ParseUnsignedDecimal. No state is kept between calls,
// so a caller walks repeated elements by passing the returned end index back as the next start.
bool IsWideSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// Adds the content unescaped, so the caller must have escaped plain text already. The content must
// not be a view into the document itself, since the first appends may move the document's buffer.
void AppendElement(const WString& tag, WStringView content, WString& document) {
    document += u'<';
    document += tag;
    document += u'>';
    document += content;
    document += u"</";
    document += tag;
    document += u'>';
}

}  // namespace

// Looks at each input character once, so the '&' of an entity it has just written is not escaped
// again: "a<b" becomes "a&lt;b". Quotes pass through unchanged.
WString XML_EscapeValueW(WStringView value) {
    WString escaped;
    escaped.reserve(value.size());
    for (char16_t c : value) {
        switch (c) {
        case u'&': escaped += u"&amp;"; break;
        case u'<': escaped += u"&lt;"; break;
        case u'>': escaped += u"&gt;"; break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

// Replaces entities in one pass over the input and does not look at its own output again:
// "&amp;lt;" yields '&', then copies "lt;", giving "&lt;". An '&' that starts no known entity is
// copied as an ordinary character.
WString XML_UnescapeValueW(WStringView value) {
    static const struct {
        WStringView mEntity;
        char16_t mCharacter;
    } kEntities[] = {{u"&amp;", u'&'}, {u"&lt;", u'<'}, {u"&gt;", u'>'}};
    WString plain;
    plain.reserve(value.size());
    for (std::size_t i = 0; i < value.size();) {
        bool replaced = false;
        if (value[i] == u'&') {
            for (const auto& entity : kEntities) {
                // substr stops at the end of the value, so a cut-off entity such as "&am" just
                // compares unequal.
                if (value.substr(i, entity.mEntity.size()) == entity.mEntity) {
                    plain += entity.mCharacter;
                    i += entity.mEntity.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) {
            plain += value[i++];
        }
    }
    return plain;
}

DWORD ParseUnsignedDecimal(WStringView text) {
    std::size_t i = 0;
    while (i < text.size() && IsWideSpace(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    DWORD value = 0;
    bool overflow = false;
    bool anyDigit = false;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        anyDigit = true;
        const DWORD digit = static_cast<DWORD>(text[i] - u'0');
        // Tests before multiplying, as the product could wrap. With value 429496729, the digit 5
        // gives a limit of 429496729 and is accepted, making 4294967295; the digit 6 gives a limit
        // of 429496728 and counts as overflow.
        if (value > (0xFFFFFFFFu - digit) / 10u) {
            overflow = true;
        } else {
            value = value * 10u + digit;
        }
    }
    if (!anyDigit) {
        return 0;
    }
    // Overflow is decided before the sign, so "-99999999999" also reads as 0xFFFFFFFF.
    if (overflow) {
        return 0xFFFFFFFFu;
    }
    return negative ? static_cast<DWORD>(0u - value) : value;
}

bool XML_SetStringValueW(const WString& tag, const WString& value, WString& document) {
    AppendElement(tag, XML_EscapeValueW(value), document);
    return true;
}

bool XML_SetElementW(const WString& tag, const WString& content, WString& document) {
    AppendElement(tag, content, document);
    return true;
}

bool XML_FindElementW(WStringView document, const WString& tag, WString& content, std::size_t start,
                      std::size_t* end) {
    // Both brackets are part of the search text, so tag "a" does not match "<ab>".
    const WString opening = u"<" + tag + u">";
    const WString closing = u"</" + tag + u">";
    if (start > document.size()) {
        return false;
    }
    const std::size_t open = document.find(opening, start);
    if (open == WStringView::npos) {
        return false;
    }
    const std::size_t contentStart = open + opening.size();
    // Takes the first closing tag after the opening one without counting depth. An element nested
    // in another of the same name therefore ends the outer one early: "<a><a>1</a></a>" gives
    // "<a>1".
    const std::size_t close = document.find(closing, contentStart);
    if (close == WStringView::npos) {
        return false;
    }
    // The outputs are written only once both tags are found, which is what leaves them untouched
    // on failure.
    content.assign(document.substr(contentStart, close - contentStart));
    if (end != nullptr) {
        *end = close + closing.size();
    }
    return true;
}

bool XML_GetStringValueW(WStringView document, const WString& tag, WString& value) {
    WString raw;
    if (!XML_FindElementW(document, tag, raw)) {
        return false;
    }
    value = XML_UnescapeValueW(raw);
    return true;
}

bool XML_GetStringValueA(WStringView document, const WString& tag, std::string& value) {
    WString wide;
    if (!XML_GetStringValueW(document, tag, wide)) {
        return false;
    }
    value = Utf16ToUtf8(wide);
    return true;
}

bool XML_GetBoolValueW(WStringView document, const WString& tag, BOOL& flag) {
    WString content;
    if (!XML_FindElementW(document, tag, content)) {
        flag = 0;
        return false;
    }
    // Tests the first raw character without skipping white space, so "0" gives 0 but " 0" gives 1.
    flag = (!content.empty() && content[0] != u'0') ? 1 : 0;
    return true;
}

bool XML_GetWordValueW(WStringView document, const WString& tag, WORD& value) {
    WString content;
    if (!XML_FindElementW(document, tag, content)) {
        value = 0;
        return false;
    }
    const DWORD result = ParseUnsignedDecimal(content);
    // The check only reports; the store below still happens. A negative value such as "-1" arrives
    // as 0xFFFFFFFF and is reported too.
    ASSERT_LOG((result <= 0xFFFF));
    value = static_cast<WORD>(result & 0xFFFF);
    return true;
}

bool XML_GetDWordValueW(WStringView document, const WString& tag, DWORD& value) {
    WString content;
    if (!XML_FindElementW(document, tag, content)) {
        value = 0;
        return false;
    }
    value = ParseUnsignedDecimal(content);
    return true;
}

bool XML_GetStringListValueW(WStringView document, const WString& tag, std::vector<WString>& list) {
    WString content;
    if (!XML_FindElementW(document, tag, content)) {
        return false;
    }
    std::size_t position = 0;
    // Splits the raw content first and unescapes each piece afterwards. Commas have no escaped
    // form, so an item that contains one comes back as two. After a trailing comma the position
    // equals the length, and substr yields the final empty piece.
    for (;;) {
        const std::size_t comma = content.find(u',', position);
        if (comma == WString::npos) {
            list.push_back(XML_UnescapeValueW(WStringView(content).substr(position)));
            return true;
        }
        list.push_back(XML_UnescapeValueW(WStringView(content).substr(position, comma - position)));
        position = comma + 1;
    }
}
