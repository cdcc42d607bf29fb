// Flat XML element writers for the texts the administration pipe carries:
// a start tag, the value, an end tag, no attributes, no line breaks and no
// escaping of the value. The "stream" is a UTF-16 string appended to.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

void WriteXMLElementString(WString& stream, const char16_t* tag, const WString& text);
// The value in signed decimal.
void WriteXMLElementLong(WString& stream, const char16_t* tag, LONG value);
