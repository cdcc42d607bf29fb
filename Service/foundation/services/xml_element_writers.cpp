// Flat XML element writers.
#include "Service/foundation/services/xml_element_writers.h"

#include <string>

// Appends one element to the end of the caller's string; the number form turns its value into
// decimal text first, then uses the string form.
void WriteXMLElementString(WString& stream, const char16_t* tag, const WString& text) {
    stream += u'<';
    stream += tag;
    stream += u'>';
    stream += text;
    stream += u"</";
    stream += tag;
    stream += u'>';
}

void WriteXMLElementLong(WString& stream, const char16_t* tag, LONG value) {
    WriteXMLElementString(stream, tag, Utf8ToUtf16(std::to_string(value)));
}
